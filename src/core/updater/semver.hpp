#pragma once
// Semantic versions (semver.org 2.0.0): parsing, precedence and the release
// channel rule. Kept here rather than borrowed so that the exact grammar the
// update policy relies on is visible and tested.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/updater/update_types.hpp"

namespace station::updater {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // dot-separated pre-release identifiers
  std::vector<std::string> build;  // build metadata identifiers

  // Byte-identical versions, build metadata included.
  bool same_as(const SemVer& o) const {
    return major == o.major && minor == o.minor && patch == o.patch && pre == o.pre && build == o.build;
  }
};

std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: negative, zero or positive; build metadata does not count.
int compare_precedence(const SemVer& a, const SemVer& b);

// Whether a version belongs to a channel: components below 2^53, no build
// metadata, and on beta exactly "beta.<n>" with 1 <= n < 2^53; on stable no
// pre-release at all.
bool fits_channel(const SemVer& v, UpdateChannel channel);

}  // namespace station::updater
