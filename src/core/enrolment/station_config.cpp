#include "core/enrolment/station_config.hpp"

#include <curl/curl.h>

#include <array>
#include <cstdio>
#include <memory>

#include "core/enrolment/uuid.hpp"
#include "platform/atomic_file.hpp"
#include "platform/paths.hpp"

namespace station {
namespace {

using Optional = std::optional<std::string> StationConfig::*;

struct OptionalField {
  const char* name;
  Optional member;
};

// The optional fields in declaration order, after `machine_id`.
constexpr std::array<OptionalField, 8> kOptionalFields{{
    {"tenant_id", &StationConfig::tenant_id},
    {"device_id", &StationConfig::device_id},
    {"device_name", &StationConfig::device_name},
    {"organization_name", &StationConfig::organization_name},
    {"line_id", &StationConfig::line_id},
    {"line_name", &StationConfig::line_name},
    {"api_key", &StationConfig::api_key},
    {"server_url", &StationConfig::server_url},
}};

Result<StationConfig> from_value(const Json& value) {
  auto record = normalize_record(value,
                                 {{"machine_id", true},
                                  {"tenant_id", false},
                                  {"device_id", false},
                                  {"device_name", false},
                                  {"organization_name", false},
                                  {"line_id", false},
                                  {"line_name", false},
                                  {"api_key", false},
                                  {"server_url", false}},
                                 UnknownKeys::Ignore);
  if (!record) return fail(record.error());
  StationConfig cfg;
  auto machine = read_text(record->at("machine_id"));
  if (!machine) return fail("field `machine_id`: " + machine.error());
  cfg.machine_id = std::move(*machine);
  for (const auto& f : kOptionalFields) {
    auto it = record->find(f.name);
    if (it == record->end()) continue;  // absent or null
    auto text = read_text(*it);
    if (!text) return fail(std::string("field `") + f.name + "`: " + text.error());
    cfg.*f.member = std::move(*text);
  }
  return cfg;
}

// The lower-case scheme of an absolute URL whose scheme is not one with an
// authority (http, https, ws, wss, ftp, file) and whose rest is an opaque
// path, not "//…". Such a URL is always valid, whatever follows the colon.
std::optional<std::string> opaque_url_scheme(std::string_view url) {
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (url.empty() || !is_alpha(url.front())) return std::nullopt;
  std::size_t colon = 1;
  while (colon < url.size() && (is_alpha(url[colon]) || is_digit(url[colon]) || url[colon] == '+' ||
                                url[colon] == '-' || url[colon] == '.'))
    ++colon;
  if (colon >= url.size() || url[colon] != ':') return std::nullopt;
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* special : {"http", "https", "ws", "wss", "ftp", "file"})
    if (scheme == special) return std::nullopt;
  if (url.substr(colon + 1).starts_with("//")) return std::nullopt;
  return scheme;
}

struct CurlUrl {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

Result<StationConfig> station_config_from_json(const ParsedJson& parsed) {
  if (std::string dup = first_duplicate_under(parsed, ""); !dup.empty()) {
    // A top-level pointer is "/<key>"; deeper ones are shown whole.
    if (dup.find('/', 1) == std::string::npos) return fail("duplicate field `" + dup.substr(1) + "`");
    return fail("duplicate field at " + dup);
  }
  return from_value(parsed.value);
}

Result<StationConfig> station_config_from_value(const Json& value) { return from_value(value); }

Json station_config_to_json(const StationConfig& cfg) {
  Json out = Json::object();
  out["machine_id"] = cfg.machine_id;
  for (const auto& f : kOptionalFields)
    if (const auto& v = cfg.*f.member) out[f.name] = *v;
  return out;
}

std::string serialize_station_config(const StationConfig& cfg) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["machine_id"] = cfg.machine_id;
  for (const auto& f : kOptionalFields)
    if (const auto& v = cfg.*f.member) out[f.name] = *v;
  // Texts are stored as given; a byte sequence that is not UTF-8 cannot come
  // from a JSON parse, and is replaced rather than failing the write.
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Status<> validate_server_url(std::string_view url) {
  std::unique_ptr<CURLU, CurlUrl> handle(curl_url());
  if (!handle) return fail("Invalid URL: out of memory");
  std::string text(url);
  // Any scheme is parsed, so that a wrong one is named rather than refused
  // as a parse error.
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    // libcurl wants "scheme://" for every scheme, but "mailto:x", "urn:…" or
    // "localhost:8080" are absolute URLs with an opaque path; an operator who
    // typed one must be told that the scheme is wrong, not that it is no URL.
    if (auto scheme = opaque_url_scheme(text)) return fail("Invalid URL scheme: " + *scheme);
    return fail(std::string("Invalid URL: ") + curl_url_strerror(rc));
  }
  char* part = nullptr;
  std::string scheme;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) scheme = part;
  curl_free(part);
  if (scheme != "http" && scheme != "https") return fail("Invalid URL scheme: " + scheme);
  part = nullptr;
  bool has_user = curl_url_get(handle.get(), CURLUPART_USER, &part, 0) == CURLUE_OK && part && *part;
  curl_free(part);
  part = nullptr;
  // An empty password ("http://:@host") is no password: it would not be
  // sent, and the URL reads the same without it.
  bool has_password = curl_url_get(handle.get(), CURLUPART_PASSWORD, &part, 0) == CURLUE_OK && part && *part;
  curl_free(part);
  if (has_user || has_password) return fail("Invalid URL: userinfo not allowed");
  return ok_status();
}

Result<StationConfig> read_station_config(const std::filesystem::path& folder) {
  const auto path = folder / kStationFileName;
  auto bytes = platform::read_whole_file(path);
  if (!bytes) {
    // Only a file that is really not there is made anew. Anything else (no
    // permission, a folder in the way, an I/O error) must not cost the
    // station its enrolment, so it is answered and nothing is written.
    if (!bytes.error().not_found()) return fail(bytes.error().text);
    StationConfig fresh;
    fresh.machine_id = random_uuid_v4();
    if (auto written = write_station_config(folder, fresh); !written) return fail(written.error());
    return fresh;
  }
  auto parsed = parse_json_checked(*bytes);
  if (!parsed) return fail("Invalid station.json: " + parsed.error());
  auto cfg = station_config_from_json(*parsed);
  if (!cfg) return fail("Invalid station.json: " + cfg.error());
  return cfg;
}

Status<> write_station_config(const std::filesystem::path& folder, const StationConfig& cfg,
                              const platform::FolderFlush& flush) {
  if (auto made = platform::ensure_private_dir(folder); !made) return made;
  const std::string content = serialize_station_config(cfg);
  const auto target = folder / kStationFileName;
  const auto temporary = folder / (".station-" + random_uuid_v4() + ".tmp");

  if (auto written = platform::write_file_durably(temporary, content); !written) {
    platform::remove_file_quietly(temporary);
    return written;
  }

  std::optional<std::filesystem::path> backup;
  auto previous = platform::read_whole_file(target);
  if (previous) {
    backup = folder / (".station-" + random_uuid_v4() + ".bak");
    if (auto saved = platform::write_file_durably(*backup, *previous); !saved) {
      platform::remove_file_quietly(temporary);
      platform::remove_file_quietly(*backup);
      return saved;
    }
  } else if (!previous.error().not_found()) {
    platform::remove_file_quietly(temporary);
    return fail(previous.error().text);
  }

  auto replaced = platform::replace_file_durably(temporary, target, flush);
  if (!replaced) {
    platform::remove_file_quietly(temporary);
    if (backup) platform::remove_file_quietly(*backup);
    return fail(replaced.error());
  }
  if (backup) platform::remove_file_quietly(*backup);
  // station.json already holds the new record and the backup is gone, so
  // answering a failure now would tell the page a write failed that did not.
  if (!replaced->folder_flush)
    std::fprintf(stderr, "station: %s written, but its folder was not flushed: %s\n", kStationFileName,
                 replaced->folder_flush.error().c_str());
  return ok_status();
}

Status<> clear_station_credential(const std::filesystem::path& folder, const platform::FolderFlush& flush) {
  auto cfg = read_station_config(folder);
  if (!cfg) return fail(cfg.error());
  cfg->tenant_id.reset();
  cfg->device_name.reset();
  cfg->organization_name.reset();
  cfg->line_id.reset();
  cfg->line_name.reset();
  cfg->api_key.reset();
  return write_station_config(folder, *cfg, flush);
}

}  // namespace station
