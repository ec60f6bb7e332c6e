/*
 * Builds three clock readers that ask the system anew on each call, one from a file and two from
 * clock_gettime, and that answer nothing on failure.
 */
#include "platform/boot_clock.hpp"

#include <fstream>
#include <iterator>

namespace station::platform {
namespace {

std::optional<timespec> read_clock(clockid_t id) {
  timespec ts{};
  if (::clock_gettime(id, &ts) != 0) return std::nullopt;
  return ts;
}

}  // namespace

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  // The boot identifier is 37 bytes; anything much longer is not one.
  char buf[256];
  // A file shorter than the buffer sets the stream's end and fail bits, which is normal here; only
  // bad() means a read error.
  in.read(buf, sizeof buf);
  if (in.bad()) return std::nullopt;
  text.assign(buf, static_cast<std::size_t>(in.gcount()));
  return text;
}

ClockReaders system_clock_readers(std::filesystem::path boot_id_file) {
  return ClockReaders{
      [file = std::move(boot_id_file)] { return read_small_file(file); },
      [] { return read_clock(CLOCK_BOOTTIME); },
      [] { return read_clock(CLOCK_REALTIME); },
  };
}

}  // namespace station::platform
