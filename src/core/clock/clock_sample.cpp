#include "core/clock/clock_sample.hpp"

#include <cctype>

namespace station {
namespace {

// The kernel's boot identifier is a UUID in 8-4-4-4-12 form followed by a
// newline; anything else is not taken for one.
std::optional<std::string> boot_uuid(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  if (text.size() != 36) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
    } else if (!std::isxdigit(c)) {
      return std::nullopt;
    } else {
      text[i] = static_cast<char>(std::tolower(c));
    }
  }
  return text;
}

// Whole milliseconds of a non-negative time, or nothing when the value is
// before its epoch, malformed, or not exact as a JavaScript number.
std::optional<std::uint64_t> whole_ms(const timespec& ts) {
  if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= 1'000'000'000) return std::nullopt;
  std::uint64_t ms = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(ts.tv_sec), std::uint64_t{1000}, &ms)) return std::nullopt;
  if (__builtin_add_overflow(ms, static_cast<std::uint64_t>(ts.tv_nsec / 1'000'000), &ms)) return std::nullopt;
  if (ms > kMaxSafeInteger) return std::nullopt;
  return ms;
}

}  // namespace

Result<ClockSample> take_clock_sample(const platform::ClockReaders& readers) {
  // Read in this order, one right after the other.
  std::optional<std::string> raw = readers.boot_id ? readers.boot_id() : std::nullopt;
  std::optional<std::string> uuid = raw ? boot_uuid(*raw) : std::nullopt;
  if (!uuid) return fail(kClockUnavailable);
  std::optional<timespec> since_boot = readers.since_boot ? readers.since_boot() : std::nullopt;
  std::optional<timespec> wall = readers.wall ? readers.wall() : std::nullopt;

  std::optional<std::uint64_t> monotonic_ms = since_boot ? whole_ms(*since_boot) : std::nullopt;
  std::optional<std::uint64_t> wall_ms = wall ? whole_ms(*wall) : std::nullopt;
  if (!monotonic_ms || !wall_ms) return fail(kClockUntrusted);
  return ClockSample{"linux:" + *uuid, *monotonic_ms, *wall_ms};
}

Json clock_sample_to_json(const ClockSample& sample) {
  return Json{{"bootId", sample.boot_id}, {"monotonicMs", sample.monotonic_ms}, {"wallMs", sample.wall_ms}};
}

}  // namespace station
