#include "core/scanner/line_framer.hpp"

namespace station::scanner {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte
    // (which rules out overlong forms, surrogates and values past U+10FFFF).
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool valid = true;
    for (std::size_t k = 1; k < len; ++k, ++j) {
      if (j >= n) {
        valid = false;
        break;
      }
      const std::uint8_t c = bytes[j];
      const bool fits = k == 1 ? (c >= lo && c <= hi) : is_continuation(c);
      if (!fits) {
        valid = false;
        break;
      }
    }
    if (valid) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
    } else {
      out += kReplacement;  // the valid prefix [i, j) is one invalid sequence
    }
    i = j;
  }
  return out;
}

std::vector<std::string> LineFramer::feed(std::span<const std::uint8_t> bytes) {
  std::vector<std::string> lines;
  for (std::uint8_t b : bytes) {
    if (b == 0x0A || b == 0x0D) {
      if (!dropping_ && !pending_.empty()) lines.push_back(decode_utf8_lossy(pending_));
      pending_.clear();
      dropping_ = false;
      continue;
    }
    if (dropping_) continue;
    if (pending_.size() == kPartialLineLimit) {
      pending_.clear();
      pending_.shrink_to_fit();
      dropping_ = true;
      continue;
    }
    pending_.push_back(b);
  }
  return lines;
}

void LineFramer::quiet() { dropping_ = false; }

void LineFramer::reset() {
  pending_.clear();
  dropping_ = false;
}

}  // namespace station::scanner
