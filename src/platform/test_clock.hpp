#pragma once
// A clock for tests on Linux: a small JSON file, read again at every sample,
// shifts the machine's clocks so a test can set the wall clock back,
// "reboot" (another boot identifier) or let an hour pass. Only the
// development host installs it; the station window reads the machine's
// clocks.
//
// The file: {"bootId": "<uuid>", "sinceBootOffsetMs": N, "wallOffsetMs": N},
// each member optional. A missing file shifts nothing; a file that is not
// such an object leaves no clock to read, so the sample is refused.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/boot_clock.hpp"

namespace station::platform {

struct TestClockShift {
  std::optional<std::string> boot_id;  // replaces the machine's boot identifier text
  std::int64_t since_boot_offset_ms = 0;
  std::int64_t wall_offset_ms = 0;
};

// The shift a file's text asks for, or nothing when the text is malformed.
std::optional<TestClockShift> parse_test_clock(const std::string& text);

// The base readers shifted by the file as it reads now.
ClockReaders shifted_clock_readers(const std::filesystem::path& file, ClockReaders base);

}  // namespace station::platform
