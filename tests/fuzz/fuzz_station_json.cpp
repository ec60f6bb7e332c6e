// The enrolment record as read from station.json.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/enrolment/station_config.hpp"
#include "fuzz_check.hpp"

using namespace station;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_json_checked(text);
  if (!parsed) return 0;
  auto cfg = station_config_from_json(*parsed);
  if (!cfg) {
    FUZZ_CHECK(is_valid_utf8(cfg.error()));
    return 0;
  }
  // A record that was read is written in the file format and reads back
  // as itself.
  const std::string file = serialize_station_config(*cfg);
  auto reread = parse_json_checked(file);
  FUZZ_CHECK(reread.ok());
  auto again = station_config_from_json(*reread);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(station_config_to_json(*again) == station_config_to_json(*cfg));
  if (cfg->server_url) (void)validate_server_url(*cfg->server_url);
  return 0;
}
