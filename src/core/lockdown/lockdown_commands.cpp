// enter_lockdown and exit_lockdown on the main window. Both run on the main
// thread, as do the window operations and the close guard.
#include "core/app/station.hpp"
#include "core/commands/command_table.hpp"
#include "core/commands/registry.hpp"
#include "core/lockdown/lockdown.hpp"

namespace station {
namespace {

Reply answer(const Status<>& status) { return status ? Reply::success() : Reply::failure(status.error()); }

}  // namespace

void register_lockdown_commands(CommandTable& table) {
  table.add({"enter_lockdown", Runs::Main, [](ArgReader&, Station& station) -> std::optional<Work> {
               return [&station] { return answer(enter_lockdown(station.window(), station.lockdown())); };
             }});
  table.add({"exit_lockdown", Runs::Main, [](ArgReader&, Station& station) -> std::optional<Work> {
               return [&station] { return answer(exit_lockdown(station.window(), station.lockdown())); };
             }});
}

}  // namespace station
