#pragma once
// The station's enrolment, kept in station.json in the configuration folder:
// the machine's own identifier, made once, and what pairing with the
// back-office server filled in.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/commands/json_reader.hpp"
#include "core/common/result.hpp"
#include "platform/atomic_file.hpp"

namespace station {

// Field order is the order of the keys in the file and of the array form.
struct StationConfig {
  std::string machine_id;
  std::optional<std::string> tenant_id;
  std::optional<std::string> device_id;
  std::optional<std::string> device_name;
  std::optional<std::string> organization_name;
  std::optional<std::string> line_id;
  std::optional<std::string> line_name;
  std::optional<std::string> api_key;
  std::optional<std::string> server_url;

  bool operator==(const StationConfig&) const = default;
};

inline constexpr const char* kStationFileName = "station.json";

// A record from JSON (object or array of nine values); unknown keys are
// dropped, a key given twice is refused. Answers the reason on failure.
Result<StationConfig> station_config_from_json(const ParsedJson& parsed);
// The same for a value whose repeated keys were already refused.
Result<StationConfig> station_config_from_value(const Json& value);

// The record as a JSON object: absent fields left out.
Json station_config_to_json(const StationConfig& cfg);

// The file's text: two-space pretty print in field order, no final newline.
std::string serialize_station_config(const StationConfig& cfg);

// Only absolute http(s) URLs without user information are accepted.
Status<> validate_server_url(std::string_view url);

// Reads the record, creating the file with a new machine identifier when
// (and only when) it does not exist yet.
Result<StationConfig> read_station_config(const std::filesystem::path& folder);

// Replaces the file whole, through a flushed temporary file and a backup of
// the previous one; on failure the file is unchanged and nothing is left over.
// Once the new file has taken the name the write has happened: a folder
// flush that fails after it is logged, not answered as a failure.
Status<> write_station_config(const std::filesystem::path& folder, const StationConfig& cfg,
                              const platform::FolderFlush& flush = platform::flush_folder);

// Forgets the credential and the pairing names; the machine identifier, the
// device identifier and the server URL stay.
Status<> clear_station_credential(const std::filesystem::path& folder,
                                  const platform::FolderFlush& flush = platform::flush_folder);

}  // namespace station
