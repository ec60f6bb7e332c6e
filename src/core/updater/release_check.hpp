#pragma once
// Asking one release origin for its manifest, and the update check that asks
// the primary origin and, when it cannot tell, the secondary.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/updater/release_policy.hpp"
#include "core/updater/update_types.hpp"
#include "core/updater/updater_env.hpp"
#include "core/updater/updater_state.hpp"

namespace station::updater {

enum class OriginFailure {
  Unavailable,      // not reached, or no usable answer (with a FallbackKind)
  MetadataInvalid,  // answered, but the manifest is unreadable or lacks the target
  Integrity,
  Policy,
  Cancelled,  // the install session was cancelled while the origin was asked
};

struct OriginCheckError {
  OriginFailure kind = OriginFailure::Policy;
  FallbackKind fallback = FallbackKind::Http;  // for Unavailable
  std::string message;                         // stays on the native side
};

// No value: the origin offers no update.
using OriginCheckResult = Result<std::optional<CheckedRelease>, OriginCheckError>;

// Parses an RFC 3339 date-time into Unix seconds (fractions dropped).
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// Reads a manifest body for the station's target. `current_version` is the
// running version; a release whose version equals it (build metadata too) is
// no update.
OriginCheckResult read_manifest(std::string_view body, std::string_view current_version);

// Asks one endpoint. `cancel`, when given, is consulted during the request;
// `cancel_signal` wakes the request's waits when a cancel lands.
OriginCheckResult check_update_origin(const UpdateEndpoint& endpoint, std::string_view current_version,
                                      const UpdaterEnv& env, UpdateCancelSignal* cancel_signal = nullptr);

ReleaseBases bases_of(const UpdaterEnv& env);

// The whole update check command: the candidate, or none when no update is
// offered.
Result<std::optional<UpdateCandidate>, StationUpdateError> run_update_check(const AppConfig& config,
                                                                           StationUpdaterState& state,
                                                                           const UpdaterEnv& env);

}  // namespace station::updater
