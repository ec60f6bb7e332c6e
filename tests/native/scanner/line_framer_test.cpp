/*
 * Plays scripted byte sequences into the line framer and compares the lines that come out, then
 * checks its memory bound and the UTF-8 repair separately. Each case gets a fresh framer, so
 * unfinished bytes and the dropping state carry over between its steps but not into the next case.
 * A quiet step ends the dropping of an overlong run, yet leaves a short unfinished line in place.
 */
#include "core/scanner/line_framer.hpp"

#include <gtest/gtest.h>

namespace station::scanner {
namespace {

// One step of a connection: bytes as they come from reads (fed in chunks of
// at most 256 bytes, as the reader does), or a quiet read.
struct Step {
  std::string bytes;
  bool quiet = false;
};

std::vector<std::string> run(const std::vector<Step>& steps) {
  LineFramer framer;
  std::vector<std::string> lines;
  for (const Step& s : steps) {
    if (s.quiet) {
      framer.quiet();
      continue;
    }
    // A long step becomes several feeds: 4096 bytes plus LF arrive as sixteen full chunks and then
    // the LF alone, so the limit is also met across chunk borders.
    for (std::size_t at = 0; at < s.bytes.size(); at += 256) {
      std::string chunk = s.bytes.substr(at, 256);
      auto got = framer.feed({reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()});
      lines.insert(lines.end(), got.begin(), got.end());
    }
  }
  return lines;
}

const Step kQuiet{"", true};

TEST(LineFramer, FramesLines) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::string> lines;
  };
  const std::string run4000(4000, 'a');
  const std::string run4096(4096, 'b');
  const std::string run4097(4097, 'c');
  const std::string run5000(5000, 'd');
  // In run5000 + "X\n" the X still belongs to the overlong run and is lost with it; after a quiet
  // step the same X begins a new line. The literal "A\xff" "B" is split because B would otherwise
  // be read as another hex digit.
  const Case cases[] = {
      {"CR LF ends one line", {{"ABC\r\n"}}, {"ABC"}},
      {"split across reads", {{"AB"}, {"C\n"}}, {"ABC"}},
      {"split across a quiet read", {{"AB"}, kQuiet, {"C\n"}}, {"ABC"}},
      {"CR and LF each end a line", {{"A\rB\n"}}, {"A", "B"}},
      {"empty segments give nothing", {{"\r\n\r\n\n\r"}}, {}},
      {"nothing but the terminators is trimmed", {{" A B \t\n"}}, {" A B \t"}},
      {"no terminator yet", {{"ABC"}}, {}},
      {"invalid byte becomes U+FFFD", {{"A\xff" "B\n"}}, {"A\xEF\xBF\xBD" "B"}},
      {"4000 bytes make one line", {{run4000 + "\n"}}, {run4000}},
      {"the limit itself is still a line", {{run4096 + "\n"}}, {run4096}},
      {"one byte past the limit is dropped", {{run4097 + "\n"}, {"Y\n"}}, {"Y"}},
      {"an overlong run is dropped to its line end", {{run5000 + "X\n"}, {"Y\n"}}, {"Y"}},
      {"a quiet port ends an overlong run", {{run5000}, kQuiet, {"X\n"}}, {"X"}},
      {"an overlong run ended by CR", {{run5000 + "\rX\n"}}, {"X"}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.steps), c.lines) << c.what;
}

TEST(LineFramer, PendingBytesStayBounded) {
  LineFramer framer;
  std::string chunk(256, 'z');
  // 100 chunks make 25600 bytes without a line end. The size is checked after each feed, as a
  // check at the end would miss a temporary overshoot.
  for (int i = 0; i < 100; ++i) {
    framer.feed({reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()});
    EXPECT_LE(framer.pending_size(), kPartialLineLimit);
  }
  EXPECT_TRUE(framer.dropping());
  // Both parts of the state must go: leftover bytes would join the next line, and a leftover
  // dropping flag would swallow it.
  framer.reset();
  EXPECT_EQ(framer.pending_size(), 0u);
  EXPECT_FALSE(framer.dropping());
}

TEST(DecodeUtf8Lossy, ReplacesEachInvalidSequence) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  // A sequence that is valid so far but cut short gives one replacement, as F0 9F 98 does. In ED
  // A0 80 the second byte may not follow ED, so ED is replaced alone and the two stray
  // continuation bytes give one each, three in all.
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},  // é € 😀
      {"\xff", R},
      {"a\x80" "b", "a" + R + "b"},
      {"\xC0\x80", R + R},                         // overlong NUL
      {"\xED\xA0\x80", R + R + R},                 // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},         // past U+10FFFF
      {"\xF0\x9F\x98" "A", R + "A"},               // truncated, then ASCII: one replacement
      {"\xE2\x82", R},                             // truncated at the end
      {"\xF5\x80", R + R},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_utf8_lossy({reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size()}), c.out)
        << ::testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace station::scanner
