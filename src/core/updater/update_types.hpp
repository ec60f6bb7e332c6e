#pragma once
// What the update commands exchange with the interface. The interface checks
// every value against these exact forms (key names, key order, value sets),
// so nothing here may drift.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/commands/json_reader.hpp"

namespace station::updater {

// The order is each code's number.
enum class StationUpdateErrorCode : std::uint8_t {
  OriginsUnavailable = 0,
  OriginMismatch = 1,
  IntegrityFailed = 2,
  PolicyDenied = 3,
  CheckSuperseded = 4,
  CandidateInvalid = 5,
  CandidateExpired = 6,
  InstallationFailed = 7,
  Internal = 8,
};

std::string_view error_code_text(StationUpdateErrorCode code);
// Only an unreachable origin is worth trying again later.
bool is_retryable(StationUpdateErrorCode code);

struct StationUpdateError {
  StationUpdateErrorCode code;
  bool operator==(const StationUpdateError&) const = default;
};

inline StationUpdateError update_error(StationUpdateErrorCode code) { return {code}; }
// {"code": …, "retryable": …}, in that key order.
Json to_json(const StationUpdateError& error);

enum class UpdateOrigin : std::uint8_t { Yandex = 0, Github = 1 };
std::string_view origin_text(UpdateOrigin origin);
inline UpdateOrigin other_origin(UpdateOrigin o) {
  return o == UpdateOrigin::Yandex ? UpdateOrigin::Github : UpdateOrigin::Yandex;
}

enum class UpdateChannel : std::uint8_t { Stable, Beta };
std::string_view channel_text(UpdateChannel channel);

struct UpdateEndpoint {
  std::string url;
  UpdateOrigin origin;
};

enum class FallbackReason : std::uint8_t { PrimaryUnavailable = 0, PrimaryMetadataInvalid = 1 };
std::string_view fallback_reason_text(FallbackReason reason);

enum class FallbackKind : std::uint8_t { Http = 0, Metadata = 1, Network = 2, Timeout = 3 };
std::string_view fallback_kind_text(FallbackKind kind);

struct UpdateCandidate {
  std::string candidate_id;
  std::string current_version;
  std::string version;
  std::string published_at;
  UpdateOrigin selected_origin;
  std::optional<FallbackReason> fallback_reason;
};
Json to_json(const UpdateCandidate& candidate);

// The four progress messages, tagged by `event` with their content in `data`.
Json progress_started(std::optional<std::uint64_t> content_length);
Json progress_chunk(std::uint64_t chunk_length);
Json progress_fallback(UpdateOrigin from, UpdateOrigin to, FallbackKind reason);
Json progress_finished();

// The `request` argument of the install and close commands: an object (other
// keys skipped) or an array of one element. The id's length is checked by the
// state, not here.
Result<std::string> read_candidate_request(const Json& value);

// Ids longer than this, or empty, are refused before any state is touched.
inline constexpr std::size_t kMaxCandidateIdBytes = 128;
inline bool candidate_id_length_ok(std::string_view id) {
  return !id.empty() && id.size() <= kMaxCandidateIdBytes;
}

}  // namespace station::updater
