#pragma once
// The application commands and how each runs. A command's prepare step reads
// its arguments (on the main thread, before anything of the body runs) and
// hands back the body as work; the dispatcher runs that work where the
// command's `Runs` says.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands/arg_reader.hpp"

namespace station {

class Station;

enum class Runs {
  Main,      // on the main thread, inside the dispatcher
  Task,      // as a task on the worker pool
  TaskPool,  // as a task whose work runs on the blocking pool
};

using Work = std::function<Reply()>;
// Answers the body as work, or nothing after recording an argument error in
// the reader.
using Prepare = std::function<std::optional<Work>(ArgReader&, Station&)>;

struct CommandSpec {
  std::string name;
  Runs runs = Runs::Main;
  Prepare prepare;
};

// The 18 names of the application command surface.
inline constexpr std::array<std::string_view, 18> kApplicationCommands = {
    "hello",
    "read_config",
    "write_config",
    "clear_credential",
    "enter_lockdown",
    "exit_lockdown",
    "configure_scanners",
    "close_scanner",
    "get_scanner_connections",
    "list_serial_ports",
    "list_usb_printers",
    "print_bytes",
    "grant_atomic_execute",
    "grant_clock_sample",
    "set_system_awake",
    "station_update_check",
    "station_update_download_and_install",
    "station_update_close",
};

class CommandTable {
 public:
  // Adds a command; its name must be one of the 18 and not yet present.
  void add(CommandSpec spec);
  // Whole, case-sensitive match.
  const CommandSpec* find(std::string_view name) const;
  std::size_t size() const { return commands_.size(); }

 private:
  std::vector<CommandSpec> commands_;
};

// The table with every command whose body is built.
CommandTable build_command_table();

}  // namespace station
