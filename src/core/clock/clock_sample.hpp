#pragma once
// One sample of the boot identifier, the time since boot and the wall clock,
// taken together. Grant decisions combine successive samples with the
// server's time; a wall clock set back cannot fool them because the time
// since boot only moves forward within one boot.
#include <cstdint>
#include <string>

#include "core/commands/json_reader.hpp"
#include "core/common/result.hpp"
#include "platform/boot_clock.hpp"

namespace station {

inline constexpr const char* kClockUnavailable = "unavailable";  // no boot identifier
inline constexpr const char* kClockUntrusted = "untrusted";      // a clock value is unusable
inline constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;

struct ClockSample {
  std::string boot_id;  // "linux:" + the boot UUID in lower case, 42 characters
  std::uint64_t monotonic_ms = 0;
  std::uint64_t wall_ms = 0;
};

// Answers the sample, or "unavailable" / "untrusted".
Result<ClockSample> take_clock_sample(const platform::ClockReaders& readers);

// {bootId, monotonicMs, wallMs}
Json clock_sample_to_json(const ClockSample& sample);

}  // namespace station
