/*
 * Turns a small JSON text into clock offsets and wraps a set of clock readers so that their
 * answers come back shifted. The file is read once per call of shifted_clock_readers and the
 * parsed values are captured in the returned readers, so a later edit shows only in readers built
 * by another call. Parsing is all or nothing: one unknown key, wrong type or out-of-range offset
 * discards the whole shift.
 */
#include "platform/test_clock.hpp"

#include <nlohmann/json.hpp>
#include <system_error>

namespace station::platform {
namespace {

// Offsets beyond a century are refused rather than left to overflow.
constexpr std::int64_t kMaxOffsetMs = std::int64_t{100} * 366 * 24 * 3600 * 1000;

std::optional<std::int64_t> offset_of(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::int64_t{0};
  if (!it->is_number_integer()) return std::nullopt;
  std::int64_t v = 0;
  if (it->is_number_unsigned()) {
    // Checked before the cast: 2^64-1 would turn into -1 as a signed value and pass the range test
    // below.
    if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxOffsetMs)) return std::nullopt;
    v = static_cast<std::int64_t>(it->get<std::uint64_t>());
  } else {
    v = it->get<std::int64_t>();
  }
  if (v > kMaxOffsetMs || v < -kMaxOffsetMs) return std::nullopt;
  return v;
}

std::optional<timespec> shifted(std::optional<timespec> ts, std::int64_t offset_ms) {
  if (!ts) return std::nullopt;
  if (offset_ms == 0) return ts;
  // In nanoseconds (a century either way fits); a result before the
  // clock's epoch stays negative and the sample refuses it.
  const std::int64_t ns = static_cast<std::int64_t>(ts->tv_sec) * 1'000'000'000 + ts->tv_nsec + offset_ms * 1'000'000;
  timespec out{};
  // Division truncates toward zero, so a slightly negative result would look like the epoch
  // itself. A reading of 1 s shifted by -1500 ms gives ns = -500'000'000, which divides to 0; the
  // fixed -1 keeps it negative.
  out.tv_sec = static_cast<time_t>(ns >= 0 ? ns / 1'000'000'000 : -1);
  out.tv_nsec = ns >= 0 ? static_cast<long>(ns % 1'000'000'000) : 0;
  return out;
}

}  // namespace

std::optional<TestClockShift> parse_test_clock(const std::string& text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it.key() != "bootId" && it.key() != "sinceBootOffsetMs" && it.key() != "wallOffsetMs") return std::nullopt;
  }
  TestClockShift shift;
  if (auto it = doc.find("bootId"); it != doc.end()) {
    if (!it->is_string()) return std::nullopt;
    shift.boot_id = it->get<std::string>();
  }
  auto since = offset_of(doc, "sinceBootOffsetMs");
  auto wall = offset_of(doc, "wallOffsetMs");
  if (!since || !wall) return std::nullopt;
  shift.since_boot_offset_ms = *since;
  shift.wall_offset_ms = *wall;
  return shift;
}

ClockReaders shifted_clock_readers(const std::filesystem::path& file, ClockReaders base) {
  std::error_code ec;
  // Only a file known to be absent leaves the base unshifted; if the check itself fails, the read
  // below decides.
  if (!std::filesystem::exists(file, ec) && !ec) return base;
  std::optional<std::string> text = read_small_file(file);
  std::optional<TestClockShift> shift = text ? parse_test_clock(*text) : std::nullopt;
  if (!shift) return ClockReaders{};
  return ClockReaders{
      [boot = shift->boot_id, read = std::move(base.boot_id)]() -> std::optional<std::string> {
        if (boot) return boot;
        return read ? read() : std::nullopt;
      },
      [offset = shift->since_boot_offset_ms, read = std::move(base.since_boot)] {
        return shifted(read ? read() : std::nullopt, offset);
      },
      [offset = shift->wall_offset_ms, read = std::move(base.wall)] { return shifted(read ? read() : std::nullopt, offset); },
  };
}

}  // namespace station::platform
