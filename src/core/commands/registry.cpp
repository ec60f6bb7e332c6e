#include "core/commands/registry.hpp"

#include "core/commands/command_table.hpp"

namespace station {

void register_all_commands(CommandTable& table) {
  register_host_commands(table);
}

}  // namespace station
