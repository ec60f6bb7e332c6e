/*
 * Turns the updater's enums and structs into the texts and JSON objects that the interface reads,
 * and reads a candidate id back out of a command argument. The enum texts are spelled in one
 * function each, and the JSON builders call those functions, so a spelling has a single home. An
 * optional value that is absent keeps its key in the JSON. Nothing here holds state, so the
 * functions can be called in any order.
 */
#include "core/updater/update_types.hpp"

namespace station::updater {

std::string_view error_code_text(StationUpdateErrorCode code) {
  switch (code) {
    case StationUpdateErrorCode::OriginsUnavailable: return "origins-unavailable";
    case StationUpdateErrorCode::OriginMismatch: return "origin-mismatch";
    case StationUpdateErrorCode::IntegrityFailed: return "integrity-failed";
    case StationUpdateErrorCode::PolicyDenied: return "policy-denied";
    case StationUpdateErrorCode::CheckSuperseded: return "check-superseded";
    case StationUpdateErrorCode::CandidateInvalid: return "candidate-invalid";
    case StationUpdateErrorCode::CandidateExpired: return "candidate-expired";
    case StationUpdateErrorCode::InstallationFailed: return "installation-failed";
    case StationUpdateErrorCode::Internal: return "internal";
  }
  // Reached only by a value outside the enumerators, for instance one cast from a number. With no
  // default case in the switch, a compiler can warn when a new code lacks its text.
  return "internal";
}

bool is_retryable(StationUpdateErrorCode code) { return code == StationUpdateErrorCode::OriginsUnavailable; }

Json to_json(const StationUpdateError& error) {
  Json j = Json::object();
  j["code"] = std::string(error_code_text(error.code));
  // Derived from the code, so the two keys cannot disagree: OriginsUnavailable gives
  // "origins-unavailable" with true, and the other codes give false.
  j["retryable"] = is_retryable(error.code);
  return j;
}

std::string_view origin_text(UpdateOrigin origin) {
  // Whatever is not Yandex reads as "github", so a third origin would need its own branch here and
  // in other_origin.
  return origin == UpdateOrigin::Yandex ? "yandex" : "github";
}

std::string_view channel_text(UpdateChannel channel) {
  return channel == UpdateChannel::Stable ? "stable" : "beta";
}

std::string_view fallback_reason_text(FallbackReason reason) {
  return reason == FallbackReason::PrimaryUnavailable ? "primary-unavailable" : "primary-metadata-invalid";
}

std::string_view fallback_kind_text(FallbackKind kind) {
  switch (kind) {
    case FallbackKind::Http: return "http";
    case FallbackKind::Metadata: return "metadata";
    case FallbackKind::Network: return "network";
    case FallbackKind::Timeout: return "timeout";
  }
  // A value outside the four kinds is reported as a network failure, not as an empty text.
  return "network";
}

Json to_json(const UpdateCandidate& c) {
  Json j = Json::object();
  j["candidateId"] = c.candidate_id;
  j["currentVersion"] = c.current_version;
  j["version"] = c.version;
  j["publishedAt"] = c.published_at;
  j["selectedOrigin"] = std::string(origin_text(c.selected_origin));
  // Both branches are wrapped in Json to give the conditional one type; without a reason the key
  // holds a default-constructed Json.
  j["fallbackReason"] = c.fallback_reason ? Json(std::string(fallback_reason_text(*c.fallback_reason))) : Json();
  return j;
}

Json progress_started(std::optional<std::uint64_t> content_length) {
  Json data = Json::object();
  data["contentLength"] = content_length ? Json(*content_length) : Json();
  // A package of 1000 bytes gives event "Started" with data {"contentLength": 1000}.
  return Json{{"event", "Started"}, {"data", data}};
}

Json progress_chunk(std::uint64_t chunk_length) {
  return Json{{"event", "Progress"}, {"data", {{"chunkLength", chunk_length}}}};
}

Json progress_fallback(UpdateOrigin from, UpdateOrigin to, FallbackKind reason) {
  Json data = Json::object();
  data["from"] = std::string(origin_text(from));
  data["to"] = std::string(origin_text(to));
  data["reason"] = std::string(fallback_kind_text(reason));
  return Json{{"event", "Fallback"}, {"data", data}};
}

// Unlike the other three messages, this one carries no `data` key.
Json progress_finished() { return Json{{"event", "Finished"}}; }

Result<std::string> read_candidate_request(const Json& value) {
  auto record = normalize_record(value, {{"candidateId", true}}, UnknownKeys::Ignore);
  // The error is passed on unchanged, and the return keeps the lookup below from touching a record
  // that does not exist.
  if (!record) return fail(record.error());
  return read_text((*record)["candidateId"]);
}

}  // namespace station::updater
