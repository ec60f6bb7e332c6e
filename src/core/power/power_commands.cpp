// set_system_awake: the page turns the keep-awake request on while a
// production shift is active and off when it stops being one.
#include "core/app/station.hpp"
#include "core/commands/command_table.hpp"
#include "core/commands/registry.hpp"

namespace station {

void register_power_commands(CommandTable& table) {
  table.add({"set_system_awake", Runs::Main, [](ArgReader& args, Station& station) -> std::optional<Work> {
               auto awake = args.boolean("awake");
               if (!awake) return std::nullopt;
               return [&station, on = *awake] {
                 auto done = station.awake().set_awake(on);
                 return done ? Reply::success() : Reply::failure(done.error());
               };
             }});
}

}  // namespace station
