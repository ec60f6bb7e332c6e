/*
 * Holds the command specifications in a vector that is filled through `add` and searched by name.
 * `build_command_table` starts from an empty table and lets the registration functions fill it.
 */
#include "core/commands/command_table.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/commands/registry.hpp"

namespace station {

void CommandTable::add(CommandSpec spec) {
  bool known = std::find(kApplicationCommands.begin(), kApplicationCommands.end(), spec.name) !=
               kApplicationCommands.end();
  if (!known || find(spec.name)) {
    // A programming error in the table itself, found by the first test run.
    std::fprintf(stderr, "station: command table entry %s is unknown or repeated\n", spec.name.c_str());
    std::abort();
  }
  commands_.push_back(std::move(spec));
}

// The pointer leads into the vector, so a later `add` may invalidate it; finish registration
// before keeping one.
const CommandSpec* CommandTable::find(std::string_view name) const {
  for (const auto& c : commands_)
    if (c.name == name) return &c;
  return nullptr;
}

CommandTable build_command_table() {
  CommandTable table;
  register_all_commands(table);
  return table;
}

}  // namespace station
