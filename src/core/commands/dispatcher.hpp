#pragma once
#include "core/commands/command_table.hpp"

namespace station {

class Station;

// Runs one invocation of an application command. Answers false, without
// touching the responder, when the name is none of the table's: the shell
// then answers with its own not-found error.
bool dispatch_command(Invocation&& call, Station& station, const CommandTable& table);

}  // namespace station
