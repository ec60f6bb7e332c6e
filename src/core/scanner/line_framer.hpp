#pragma once
// Cuts the byte stream of one scanner connection into lines.
//
// A line ends at LF or CR; the terminators are not part of it, nothing else
// is trimmed, and an empty segment (as between CR and LF) is no line. Bytes
// are decoded as UTF-8 with each invalid sequence replaced by U+FFFD.
//
// A partial line may grow to kPartialLineLimit bytes. A run longer than that
// is not a scan: it is dropped whole, up to the next line end or until the
// port goes quiet, whichever comes first. Keeping its tail instead would
// glue the last bytes of the run to the next code and report a bogus scan.
// The quiet rule exists because a scanner sends a code as one burst: once a
// read times out with the run still open, whatever comes next is a new code.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace station::scanner {

inline constexpr std::size_t kPartialLineLimit = 4096;

class LineFramer {
 public:
  // Appends bytes read from the port; answers the lines they completed, in
  // order.
  std::vector<std::string> feed(std::span<const std::uint8_t> bytes);
  // A read timed out with nothing received.
  void quiet();
  // A new connection begins: nothing pending, nothing being dropped.
  void reset();

  std::size_t pending_size() const { return pending_.size(); }
  bool dropping() const { return dropping_; }

 private:
  std::vector<std::uint8_t> pending_;
  bool dropping_ = false;
};

// UTF-8 decoding that never fails: each maximal invalid subsequence becomes
// one U+FFFD.
std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace station::scanner
