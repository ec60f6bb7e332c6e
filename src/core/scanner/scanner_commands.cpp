// configure_scanners, close_scanner and get_scanner_connections: synchronous
// commands over the station's scanner runtime.
#include "core/app/station.hpp"
#include "core/commands/command_table.hpp"
#include "core/commands/registry.hpp"
#include "core/scanner/scanner_runtime.hpp"

namespace station {
namespace {

constexpr char kNoRuntime[] = "Scanner runtime is not available";

Result<ScannerConfig> decode_scanner_config(const Json& v) {
  auto record = normalize_record(v, {{"port", true}, {"baud", true}}, UnknownKeys::Refuse);
  if (!record) return fail(record.error());
  auto port = read_text((*record)["port"]);
  if (!port) return fail(port.error());
  auto baud = read_u32((*record)["baud"]);
  if (!baud) return fail(baud.error());
  return ScannerConfig{std::move(port).value(), *baud};
}

Result<std::vector<ScannerConfig>> decode_scanner_list(const Json& v) {
  if (!v.is_array()) return fail("invalid type: " + std::string(v.type_name()) + ", expected a sequence");
  std::vector<ScannerConfig> out;
  out.reserve(v.size());
  for (const Json& item : v) {
    auto config = decode_scanner_config(item);
    if (!config) return fail(config.error());
    out.push_back(std::move(config).value());
  }
  return out;
}

Reply apply_and_answer(Station& station, const std::vector<ScannerConfig>& wanted) {
  ScannerRuntime* runtime = station.scanners();
  if (!runtime) return Reply::failure(kNoRuntime);
  auto applied = runtime->apply(wanted);
  if (!applied) return Reply::failure(applied.error());
  return Reply::success(nullptr);
}

}  // namespace

void register_scanner_commands(CommandTable& table) {
  table.add({"configure_scanners", Runs::Main, [](ArgReader& args, Station& station) -> std::optional<Work> {
               auto wanted = read_arg<std::vector<ScannerConfig>>(args, "scanners", decode_scanner_list);
               if (!wanted) return std::nullopt;
               return [&station, wanted = std::move(*wanted)] { return apply_and_answer(station, wanted); };
             }});
  table.add({"close_scanner", Runs::Main, [](ArgReader&, Station& station) -> std::optional<Work> {
               return [&station] { return apply_and_answer(station, {}); };
             }});
  table.add({"get_scanner_connections", Runs::Main, [](ArgReader&, Station& station) -> std::optional<Work> {
               return [&station] {
                 ScannerRuntime* runtime = station.scanners();
                 if (!runtime) return Reply::failure(kNoRuntime);
                 return Reply::success(to_json(runtime->snapshot()));
               };
             }});
}

}  // namespace station
