#pragma once
// The release channels and the update policy: which configuration the updater
// accepts, which channel it serves, and which offered releases may become a
// candidate. Every refusal is "policy-denied".
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/config/app_config.hpp"
#include "core/updater/update_types.hpp"
#include "core/updater/updater_state.hpp"

namespace station::updater {

// The two build-time bases of the release origins, without trailing slash:
// the maker's release server ("https://host") and the release repository on
// the code host ("https://host/owner/repo").
struct ReleaseBases {
  std::string release_base;
  std::string repository_base;
};

inline constexpr std::string_view kTarget = "windows-x86_64";

// The manifest endpoints of a channel, primary first.
std::array<UpdateEndpoint, 2> channel_endpoints(UpdateChannel channel, const ReleaseBases& bases);

// The first endpoint after the first one whose origin differs from `origin`.
std::optional<UpdateEndpoint> find_fallback_endpoint(std::span<const UpdateEndpoint> endpoints, UpdateOrigin origin);

Result<UpdaterConfig, StationUpdateError> load_updater_config(const AppConfig& config);

// Stable or beta, from the configured endpoint pair; any other list is refused.
Result<UpdateChannel, StationUpdateError> release_channel_from_config(const UpdaterConfig& updater,
                                                                      const ReleaseBases& bases);

std::string package_file_name(std::string_view version);
std::string expected_package_url(UpdateOrigin origin, UpdateChannel channel, std::string_view version,
                                 const ReleaseBases& bases);

struct ReleaseCandidate {
  CheckedRelease release;
  UpdateOrigin origin;
  std::optional<FallbackReason> fallback_reason;
};

Result<ReleaseCandidate, StationUpdateError> check_update_candidate(
    const CheckedRelease& release, UpdateChannel channel, UpdateOrigin origin, std::string_view expected_current,
    std::int64_t now, std::optional<FallbackReason> reason, const ReleaseBases& bases);

// Installer modes; the configuration names them as text.
enum class InstallMode { BasicUi, Quiet, Passive };
std::optional<InstallMode> parse_install_mode(std::string_view text);

}  // namespace station::updater
