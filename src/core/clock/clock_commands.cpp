// grant_clock_sample: one trusted-time sample for the offline-grant logic.
// The error is the bare code, "unavailable" or "untrusted".
#include "core/app/station.hpp"
#include "core/clock/clock_sample.hpp"
#include "core/commands/command_table.hpp"
#include "core/commands/registry.hpp"

namespace station {

void register_clock_commands(CommandTable& table) {
  table.add({"grant_clock_sample", Runs::Main, [](ArgReader&, Station& station) -> std::optional<Work> {
               return [readers = station.clock_readers()] {
                 auto sample = take_clock_sample(readers);
                 if (!sample) return Reply::failure(sample.error());
                 return Reply::success(clock_sample_to_json(*sample));
               };
             }});
}

}  // namespace station
