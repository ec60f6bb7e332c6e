/*
 * Walks the text by candidate sequences: the lead byte gives a length and a lowest allowed code
 * point, the following bytes are checked, and the result is either copied unchanged or replaced
 * one byte at a time.
 */
#include "core/common/utf8.hpp"

#include <cstdint>

namespace station {

std::string valid_utf8(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0, min = 0;
    if (b0 < 0x80) len = 1, cp = b0;
    else if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F, min = 0x80;
    else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F, min = 0x800;
    else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07, min = 0x10000;
    bool good = len > 0 && i + len <= text.size();
    for (std::size_t k = 1; good && k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      good = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3F);
    }
    // The minimum catches overlong forms: C0 AF decodes to 0x2F, below 0x80, so both bytes end up
    // replaced.
    good = good && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (good) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      // Skipping one byte, not `len`, keeps a good character behind a broken lead: E2 41 gives
      // U+FFFD and then "A".
      ++i;
    }
  }
  return out;
}

}  // namespace station
