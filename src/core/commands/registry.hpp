#pragma once
// Each subsystem that owns application commands adds them here.
namespace station {

class CommandTable;

void register_all_commands(CommandTable& table);

// One per owning subsystem.
void register_host_commands(CommandTable& table);  // hello

}  // namespace station
