// The scanner line framer over any byte stream. The first byte of the input
// picks the sizes of the reads the stream arrives in; a read of size zero
// stands for a quiet port.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/scanner/line_framer.hpp"
#include "fuzz_check.hpp"

using namespace station::scanner;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = data[0] % 64;
  std::span<const std::uint8_t> stream(data + 1, size - 1);
  LineFramer framer;
  while (!stream.empty()) {
    if (chunk == 0) {
      framer.quiet();
      stream = stream.subspan(1);
      continue;
    }
    const std::size_t n = std::min(chunk, stream.size());
    for (const auto& line : framer.feed(stream.first(n))) {
      FUZZ_CHECK(!line.empty());
      FUZZ_CHECK(line.find('\r') == std::string::npos && line.find('\n') == std::string::npos);
      FUZZ_CHECK(is_valid_utf8(line));
    }
    FUZZ_CHECK(framer.pending_size() <= kPartialLineLimit);
    stream = stream.subspan(n);
  }
  const auto lossy = decode_utf8_lossy(std::span<const std::uint8_t>(data, size));
  FUZZ_CHECK(is_valid_utf8(lossy));
  return 0;
}
