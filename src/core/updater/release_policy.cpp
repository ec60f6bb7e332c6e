/*
 * Decides which updater configuration is accepted, which channel it serves and which release may
 * become a candidate. The channel is not a setting of its own: release_channel_from_config finds
 * it by comparing the configured endpoints with those channel_endpoints builds from the two bases.
 * check_update_candidate then rebuilds the package URL from the same bases, the channel and the
 * version, and demands an exact match. The functions hold no state, and each refusal they report
 * as an error is the same PolicyDenied, so callers cannot tell the rules apart.
 */
#include "core/updater/release_policy.hpp"

#include <limits>

#include "core/updater/semver.hpp"
#include "platform/http_client.hpp"

namespace station::updater {
namespace {

StationUpdateError denied() { return StationUpdateError{StationUpdateErrorCode::PolicyDenied}; }

constexpr std::size_t kMaxPubkeyBytes = 4096;
constexpr std::size_t kMaxSignatureBytes = 4096;
constexpr std::size_t kMaxPublicationTextBytes = 64;
constexpr std::int64_t kFutureSlackSeconds = 300;

}  // namespace

// The order matters: run_update_check asks index 0 first, and release_channel_from_config compares
// position by position.
std::array<UpdateEndpoint, 2> channel_endpoints(UpdateChannel channel, const ReleaseBases& bases) {
  const std::string ch(channel_text(channel));
  return {UpdateEndpoint{bases.release_base + "/station/" + ch + "/latest.json", UpdateOrigin::Yandex},
          UpdateEndpoint{bases.repository_base + "/releases/download/station-" + ch + "-channel/latest.json",
                         UpdateOrigin::Github}};
}

std::optional<UpdateEndpoint> find_fallback_endpoint(std::span<const UpdateEndpoint> endpoints, UpdateOrigin origin) {
  // Starts at 1 because index 0 is the endpoint already asked; a list with fewer than two entries
  // gives no fallback.
  for (std::size_t i = 1; i < endpoints.size(); ++i)
    if (endpoints[i].origin != origin) return endpoints[i];
  return std::nullopt;
}

std::optional<InstallMode> parse_install_mode(std::string_view text) {
  if (text == "basicUi") return InstallMode::BasicUi;
  if (text == "quiet") return InstallMode::Quiet;
  if (text == "passive") return InstallMode::Passive;
  return std::nullopt;
}

Result<UpdaterConfig, StationUpdateError> load_updater_config(const AppConfig& config) {
  const UpdaterConfig& u = config.updater;
  // One of these flags is enough to refuse the whole configuration, whatever the other fields say.
  if (u.dangerous_insecure_transport_protocol || u.dangerous_accept_invalid_certs ||
      u.dangerous_accept_invalid_hostnames)
    return fail(denied());
  if (u.pubkey.empty() || u.pubkey.size() > kMaxPubkeyBytes) return fail(denied());
  // The windows section may be absent, but once present its install mode must be one of the known
  // texts, compared with case.
  if (u.windows && !parse_install_mode(u.windows->install_mode)) return fail(denied());
  return u;
}

Result<UpdateChannel, StationUpdateError> release_channel_from_config(const UpdaterConfig& updater,
                                                                      const ReleaseBases& bases) {
  if (updater.endpoints.size() != 2) return fail(denied());
  std::array<std::string, 2> configured;
  for (std::size_t i = 0; i < 2; ++i) {
    // Only the configured side is normalised. The table is compared as built, so the bases must
    // already be in normal form or no channel matches.
    auto normal = platform::normalize_url(updater.endpoints[i]);
    if (!normal) return fail(denied());
    configured[i] = *normal;
  }
  for (UpdateChannel ch : {UpdateChannel::Stable, UpdateChannel::Beta}) {
    auto table = channel_endpoints(ch, bases);
    // Both entries must match the same channel in the same order; a stable primary with a beta
    // secondary, or a swapped pair, is refused.
    if (configured[0] == table[0].url && configured[1] == table[1].url) return ch;
  }
  return fail(denied());
}

// The target is spelled out here as well as in kTarget; a change to one needs the other.
std::string package_file_name(std::string_view version) {
  return "dorvane-station-" + std::string(version) + "-windows-x86_64.nsis.zip";
}

std::string expected_package_url(UpdateOrigin origin, UpdateChannel channel, std::string_view version,
                                 const ReleaseBases& bases) {
  const std::string file = package_file_name(version);
  // Only this origin has the channel in its package path; the other one finds the package by
  // version alone.
  if (origin == UpdateOrigin::Yandex)
    return bases.release_base + "/station/" + std::string(channel_text(channel)) + "/releases/" +
           std::string(version) + "/" + file;
  return bases.repository_base + "/releases/download/station-v" + std::string(version) + "/" + file;
}

Result<ReleaseCandidate, StationUpdateError> check_update_candidate(
    const CheckedRelease& release, UpdateChannel channel, UpdateOrigin origin, std::string_view expected_current,
    std::int64_t now, std::optional<FallbackReason> reason, const ReleaseBases& bases) {
  // Ties the release to the version the caller is running, by exact text.
  if (release.current_version != expected_current) return fail(denied());
  auto running = parse_semver(expected_current);
  auto offered = parse_semver(release.version);
  if (!running || !offered) return fail(denied());
  // A running version outside its channel refuses every release.
  if (!fits_channel(*running, channel) || !fits_channel(*offered, channel)) return fail(denied());
  // Refuses equal versions and downgrades: running 1.2.0 accepts 1.2.1 but neither 1.2.0 nor
  // 1.1.9.
  if (compare_precedence(*offered, *running) <= 0) return fail(denied());
  if (release.target != kTarget) return fail(denied());
  // Saturates instead of overflowing. With now = 1000 the latest accepted publication time is
  // 1300, which tolerates a clock up to 300 seconds behind.
  const std::int64_t latest = now > std::numeric_limits<std::int64_t>::max() - kFutureSlackSeconds
                                  ? std::numeric_limits<std::int64_t>::max()
                                  : now + kFutureSlackSeconds;
  if (release.publication_time > latest) return fail(denied());
  if (release.publication_text.empty() || release.publication_text.size() > kMaxPublicationTextBytes)
    return fail(denied());
  if (release.signature.empty() || release.signature.size() > kMaxSignatureBytes) return fail(denied());
  // The manifest's own text, not a parsed form: a package URL that merely
  // normalises to the expected one is still refused.
  if (release.package_url != expected_package_url(origin, channel, release.version, bases)) return fail(denied());
  return ReleaseCandidate{release, origin, reason};
}

}  // namespace station::updater
