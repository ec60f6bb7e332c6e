#pragma once
// The Unicode White_Space set in UTF-8: what the batch rules trim from both
// ends of a statement.
#include <array>
#include <cstddef>
#include <string_view>

namespace station::store {

inline constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85",      // U+0085
    "\xC2\xA0",      // U+00A0
    "\xE1\x9A\x80",  // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",  // U+2000..U+200A
    "\xE2\x80\xA8",  // U+2028
    "\xE2\x80\xA9",  // U+2029
    "\xE2\x80\xAF",  // U+202F
    "\xE2\x81\x9F",  // U+205F
    "\xE3\x80\x80",  // U+3000
};

// Byte length of the white-space character that `text` starts with, or 0.
inline std::size_t white_space_prefix(std::string_view text) {
  for (auto ws : kWhiteSpace)
    if (text.starts_with(ws)) return ws.size();
  return 0;
}

// Byte length of the white-space character that `text` ends with, or 0.
inline std::size_t white_space_suffix(std::string_view text) {
  for (auto ws : kWhiteSpace)
    if (text.ends_with(ws)) return ws.size();
  return 0;
}

inline std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = white_space_prefix(text)) text.remove_prefix(n);
  while (std::size_t n = white_space_suffix(text)) text.remove_suffix(n);
  return text;
}

}  // namespace station::store
