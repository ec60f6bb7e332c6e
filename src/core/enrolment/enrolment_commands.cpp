// read_config, write_config and clear_credential: the enrolment file as the
// page sees it. All three run on the main thread, so they never overlap.
#include "core/app/station.hpp"
#include "core/commands/command_table.hpp"
#include "core/commands/registry.hpp"
#include "core/enrolment/station_config.hpp"

namespace station {
namespace {

// A relative folder is refused as well as an empty one, since it would resolve against whatever
// the current directory happens to be.
Result<std::filesystem::path> config_folder(Station& station) {
  const auto& dir = station.paths().config_dir;
  if (dir.empty() || !dir.is_absolute()) return fail("cannot resolve the application configuration folder");
  return dir;
}

Reply answer(const Status<>& status) {
  return status ? Reply::success() : Reply::failure(status.error());
}

}  // namespace

// Each handler reads its arguments first and returns the work as a closure. The closures hold
// `station` by reference, so it must outlive any work still waiting to run.
void register_enrolment_commands(CommandTable& table) {
  table.add({"read_config", Runs::Main, [](ArgReader&, Station& station) -> std::optional<Work> {
               return [&station] {
                 auto folder = config_folder(station);
                 if (!folder) return Reply::failure(folder.error());
                 // Reading can also write: on a first start it creates the file with a new machine
                 // identifier, so this can fail with a write error too.
                 auto cfg = read_station_config(*folder);
                 if (!cfg) return Reply::failure(cfg.error());
                 return Reply::success(station_config_to_json(*cfg));
               };
             }});

  table.add({"write_config", Runs::Main, [](ArgReader& args, Station& station) -> std::optional<Work> {
               auto cfg = read_arg<StationConfig>(args, "cfg", station_config_from_value);
               // Without a usable `cfg` no work is returned, so the stored record stays as it was.
               if (!cfg) return std::nullopt;
               // The record is moved into the closure, which therefore owns its texts and does not
               // depend on `args` when it runs.
               return [&station, cfg = std::move(*cfg)] {
                 // The URL is checked before anything touches the file.
                 if (cfg.server_url) {
                   if (auto valid = validate_server_url(*cfg.server_url); !valid) return answer(valid);
                 }
                 auto folder = config_folder(station);
                 if (!folder) return Reply::failure(folder.error());
                 return answer(write_station_config(*folder, cfg, station.paths().flush_folder));
               };
             }});

  table.add({"clear_credential", Runs::Main, [](ArgReader&, Station& station) -> std::optional<Work> {
               return [&station] {
                 auto folder = config_folder(station);
                 if (!folder) return Reply::failure(folder.error());
                 // This reads the record before rewriting it, so an unreadable or invalid file is
                 // answered as a failure and left alone. With no file yet, one is created and then
                 // written again without the cleared fields.
                 return answer(clear_station_credential(*folder, station.paths().flush_folder));
               };
             }});
}

}  // namespace station
