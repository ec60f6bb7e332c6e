#include "bridge/plugins.hpp"

#include "bridge/router.hpp"
#include "bridge/process_plugin.hpp"
#include "bridge/sql_plugin.hpp"
#include "core/app/station.hpp"

namespace station::bridge {

// One line per group: register_<group>_plugin(router, station);
void register_shell_plugins(Router& router, Station& station) {
  register_sql_plugin(router, station);
  register_process_plugin(router, station);
  (void)router;
  (void)station;
}

}  // namespace station::bridge
