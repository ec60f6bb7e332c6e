#include "bridge/process_plugin.hpp"

#include "platform/process_spawn.hpp"
#include "platform/single_instance.hpp"

namespace station::bridge {

ProcessRestart default_process_restart() {
  return ProcessRestart{[] { platform::SingleInstanceGuard::release(); }, [] { return platform::own_executable(); },
                        [] { return platform::own_argv(); },
                        [] { (void)platform::SingleInstanceGuard::acquire("app.dorvane.station", platform::own_argv(), nullptr); }};
}

PluginHandler make_process_plugin(ProcessRestart restart) {
  return [restart = std::move(restart)](std::string_view command, const ParsedJson&, Responder respond) {
    if (command != "restart") return respond(Reply::failure(not_supported_text("plugin:process|" + std::string(command))));
    const auto program = restart.executable();
    const auto argv = restart.argv();
    // The guard goes first: the new program takes it at its own start, and
    // its lock descriptor must not survive into it either.
    restart.release_guard();
    auto replaced = platform::exec_replacing(program, argv);
    // Still here: the new program could not start.
    if (restart.retake_guard) restart.retake_guard();
    respond(Reply::failure(replaced ? std::string("the program could not be restarted") : replaced.error()));
  };
}

void register_process_plugin(Router& router, Station&) { router.add_plugin("process", make_process_plugin(default_process_restart())); }

}  // namespace station::bridge
