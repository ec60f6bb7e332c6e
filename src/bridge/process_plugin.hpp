#pragma once
// The shell's process command group: plugin:process|restart, which the
// interface calls after an update to start the program afresh.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bridge/router.hpp"

namespace station {
class Station;
}

namespace station::bridge {

// What a restart does, replaceable in tests.
struct ProcessRestart {
  // Gives up the single-instance guard, so the new program can take it.
  std::function<void()> release_guard;
  // The program to run and its whole argument list (program name first).
  std::function<std::filesystem::path()> executable;
  std::function<std::vector<std::string>()> argv;
  // Takes the guard back when the new program could not start, so the copy
  // that keeps running still keeps a second start out.
  std::function<void()> retake_guard;
};

ProcessRestart default_process_restart();

// The group's handler: "restart" replaces the process and answers only if
// that fails; every other command of the group is not supported.
PluginHandler make_process_plugin(ProcessRestart restart);

void register_process_plugin(Router& router, Station& station);

}  // namespace station::bridge
