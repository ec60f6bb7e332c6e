#pragma once
// Each subsystem that owns application commands adds them here.
namespace station {

class CommandTable;

void register_all_commands(CommandTable& table);

// One per owning subsystem.
void register_host_commands(CommandTable& table);  // hello
void register_enrolment_commands(CommandTable& table);  // read_config, write_config, clear_credential
void register_lockdown_commands(CommandTable& table);  // enter_lockdown, exit_lockdown
void register_power_commands(CommandTable& table);  // set_system_awake
void register_clock_commands(CommandTable& table);  // grant_clock_sample
void register_printer_commands(CommandTable& table);  // print_bytes, list_usb_printers, list_serial_ports
void register_store_commands(CommandTable& table);  // grant_atomic_execute
void register_scanner_commands(CommandTable& table);  // configure_scanners, close_scanner, get_scanner_connections
void register_updater_commands(CommandTable& table);  // station_update_check, station_update_download_and_install, station_update_close

}  // namespace station
