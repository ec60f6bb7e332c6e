/*
 * Pins down the strict base64 decoder from three sides. One table lists texts it must accept with
 * their bytes, another lists texts it must refuse with the exact message, and a round trip covers
 * all 256 byte values with an encoder written out in the test.
 */
#include "core/printer/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace station {
namespace {

struct Good {
  const char* text;
  // A string and not a pointer, because the expected bytes may contain a zero; the "AP8=" case
  // gives its length for that reason.
  std::string bytes;
};

TEST(StrictBase64, DecodesTheStandardForm) {
  const Good cases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"AP8=", std::string("\x00\xff", 2)},
      {"+/+/", "\xfb\xff\xbf"},
      {"XlpYQQ0K", "^ZXA\r\n"},
  };
  for (const auto& c : cases) {
    auto r = decode_base64_strict(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(std::string(r->begin(), r->end()), c.bytes) << c.text;
  }
}

struct Bad {
  const char* text;
  const char* error;
};

TEST(StrictBase64, RefusesEverythingElseWithTheReason) {
  // Offsets count from 0 and symbols are shown as unsigned byte values, so \xc3 is 195. "QUJD\n"
  // has five characters yet is refused for its symbol, so that check comes before the length. In
  // "QR==" the R stands for 17, binary 010001, whose last four bits belong to no byte and must be
  // zero.
  const Bad cases[] = {
      {"QQ", "Invalid input length 2: base64 comes in groups of four symbols, padded with \"=\"."},
      {"QUJ", "Invalid input length 3: base64 comes in groups of four symbols, padded with \"=\"."},
      {"Q", "Invalid input length 1: base64 comes in groups of four symbols, padded with \"=\"."},
      {"Q===", "Invalid padding: \"=\" at offset 1."},
      {"====", "Invalid padding: \"=\" at offset 0."},
      {"QQ==QUJD", "Invalid padding: \"=\" at offset 2."},
      {"QQ=A", "Invalid padding: \"=\" at offset 2."},
      {"QR==", "Invalid last symbol 82, offset 1."},  // stray bits after "A"
      {"QUJ=", "Invalid last symbol 74, offset 2."},
      {"QU!D", "Invalid symbol 33, offset 2."},
      {"QU-D", "Invalid symbol 45, offset 2."},   // URL-safe alphabet
      {"QU_D", "Invalid symbol 95, offset 2."},
      {"QUJD\n", "Invalid symbol 10, offset 4."},  // no line breaks or spaces
      {"QU D", "Invalid symbol 32, offset 2."},
      {"QU\xc3\xa9", "Invalid symbol 195, offset 2."},
  };
  for (const auto& c : cases) {
    auto r = decode_base64_strict(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(StrictBase64, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Encoded here independently of the decoder, three bytes at a time.
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // These lengths leave 2, 0 and 1 bytes for the last group, so the endings "=", none and "==" all
  // occur.
  for (std::size_t len : {254u, 255u, 256u}) {
    std::string text;
    for (std::size_t i = 0; i < len; i += 3) {
      // The cast keeps bytes from 128 up from turning negative. A lone "A", 0x41, gives n =
      // 0x410000, hence the indexes 16 and 16 and the text "QQ==".
      std::uint32_t n = static_cast<std::uint8_t>(all[i]) << 16;
      if (i + 1 < len) n |= static_cast<std::uint8_t>(all[i + 1]) << 8;
      if (i + 2 < len) n |= static_cast<std::uint8_t>(all[i + 2]);
      text += alphabet[(n >> 18) & 63];
      text += alphabet[(n >> 12) & 63];
      text += i + 1 < len ? alphabet[(n >> 6) & 63] : '=';
      text += i + 2 < len ? alphabet[n & 63] : '=';
    }
    auto r = decode_base64_strict(text);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(std::string(r->begin(), r->end()), all.substr(0, len));
  }
}

}  // namespace
}  // namespace station
