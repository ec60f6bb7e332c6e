/*
 * Fills one command table by handing it to each subsystem's registration function in turn; a
 * subsystem whose call is left out adds no commands through here.
 */
#include "core/commands/registry.hpp"

#include "core/commands/command_table.hpp"

namespace station {

void register_all_commands(CommandTable& table) {
  register_host_commands(table);
  register_enrolment_commands(table);
  register_lockdown_commands(table);
  register_power_commands(table);
  register_clock_commands(table);
  register_printer_commands(table);
  register_store_commands(table);
  register_scanner_commands(table);
  register_updater_commands(table);
}

}  // namespace station
