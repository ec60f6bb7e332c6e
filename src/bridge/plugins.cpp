#include "bridge/plugins.hpp"

#include "bridge/path_plugin.hpp"
#include "bridge/router.hpp"
#include "bridge/process_plugin.hpp"
#include "bridge/sql_plugin.hpp"
#include "core/app/station.hpp"
#include "core/commands/arg_reader.hpp"

namespace station::bridge {

// One line per group: register_<group>_plugin(router, station);
void register_shell_plugins(Router& router, Station& station) {
  register_sql_plugin(router, station);
  register_process_plugin(router, station);
  register_path_plugin(router, station.config().identifier);
  register_resources_plugin(router);
}

// The page's handles on native objects (images, menus, tray icons) live in
// a resource table; this shell makes none of them, so no id is ever open.
void register_resources_plugin(Router& router) {
  router.add_plugin("resources", [](std::string_view command, const ParsedJson& args, Responder respond) {
    const std::string full = "plugin:resources|" + std::string(command);
    if (command != "close") return respond(Reply::failure(not_supported_text(full)));
    ArgReader r(full, args);
    auto rid = read_arg<std::uint32_t>(r, "rid", read_u32);
    if (r.failed()) return respond(r.error());
    respond(Reply::failure("resource " + std::to_string(*rid) + " is not open"));
  });
}

}  // namespace station::bridge
