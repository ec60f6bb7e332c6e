#include "core/printer/base64.hpp"

#include <array>
#include <string>

namespace station {
namespace {

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

std::string symbol_text(unsigned char c) {
  // The byte value, so control characters and non-ASCII bytes stay readable.
  return std::to_string(static_cast<unsigned>(c));
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text) {
  // The symbols before the padding; only the last group may be padded.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const std::size_t data_len = text.size() - pad;

  for (std::size_t i = 0; i < data_len; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (kTable[c] < 0) {
      if (c == '=') return fail("Invalid padding: \"=\" at offset " + std::to_string(i) + ".");
      return fail("Invalid symbol " + symbol_text(c) + ", offset " + std::to_string(i) + ".");
    }
  }
  if (text.size() % 4 != 0) {
    return fail("Invalid input length " + std::to_string(text.size()) +
                ": base64 comes in groups of four symbols, padded with \"=\".");
  }

  std::vector<std::uint8_t> out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(kTable[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Bits left over in the last symbol must be zero, or two different texts
  // would decode to the same bytes.
  if (acc != 0) {
    std::size_t last = data_len - 1;
    return fail("Invalid last symbol " + symbol_text(static_cast<unsigned char>(text[last])) + ", offset " +
                std::to_string(last) + ".");
  }
  return out;
}

}  // namespace station
