#pragma once
// The three clocks of a trusted-time sample: which boot this is, how long the
// system has run since (counting suspend, and settable by nobody), and the
// wall clock. Each reader may fail; tests give their own.
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace station::platform {

inline constexpr const char* kBootIdFile = "/proc/sys/kernel/random/boot_id";

struct ClockReaders {
  std::function<std::optional<std::string>()> boot_id;  // the raw text of the boot identifier
  std::function<std::optional<timespec>()> since_boot;   // CLOCK_BOOTTIME
  std::function<std::optional<timespec>()> wall;         // CLOCK_REALTIME
};

// The text of a small file, or nothing when it cannot be read.
std::optional<std::string> read_small_file(const std::filesystem::path& path);

// The machine's clocks; the boot identifier from `boot_id_file`.
ClockReaders system_clock_readers(std::filesystem::path boot_id_file = kBootIdFile);

}  // namespace station::platform
