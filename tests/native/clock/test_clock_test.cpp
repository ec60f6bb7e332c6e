// The test clock file of the development host: what it shifts, and that a
// malformed file leaves no clock rather than the unshifted one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "core/clock/clock_sample.hpp"
#include "platform/test_clock.hpp"

namespace station::platform {
namespace {

namespace fs = std::filesystem;

// Lower-case already, so the first test can expect it back unchanged behind the `linux:` prefix.
constexpr const char* kBoot = "0a1b2c3d-0000-4000-8000-00000000abcd";

// The readers give the same two times whenever they are asked, so a difference between two samples
// can only come from the clock file. The boot id ends in a line break, which the sample must not
// carry over.
ClockReaders fixed(std::int64_t since_boot_ms, std::int64_t wall_ms) {
  auto at = [](std::int64_t ms) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    // The extra 123 ns lie below a millisecond and must be dropped: 5'000 ms becomes 5 s and 123
    // ns, and the sample still has to say 5'000.
    ts.tv_nsec = static_cast<long>((ms % 1000) * 1'000'000 + 123);
    return ts;
  };
  return ClockReaders{[] { return std::optional<std::string>(std::string(kBoot) + "\n"); },
                      [=] { return std::optional<timespec>(at(since_boot_ms)); },
                      [=] { return std::optional<timespec>(at(wall_ms)); }};
}

class TestClockFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("test-clock-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    file_ = dir_ / "clock.json";
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& text) { std::ofstream(file_, std::ios::binary | std::ios::trunc) << text; }
  // Wraps new readers at every call, over a base of 5'000 ms since boot and 1'700'000'000'000 ms
  // of wall time, from which the expected numbers below are counted.
  Result<ClockSample> sample() { return take_clock_sample(shifted_clock_readers(file_, fixed(5'000, 1'700'000'000'000))); }

  fs::path dir_;
  fs::path file_;
};

TEST_F(TestClockFile, AMissingFileShiftsNothing) {
  auto s = sample();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->boot_id, std::string("linux:") + kBoot);
  EXPECT_EQ(s->monotonic_ms, 5'000u);
  EXPECT_EQ(s->wall_ms, 1'700'000'000'000u);
}

TEST_F(TestClockFile, ShiftsEachClockAndFollowsAChangeOfTheFile) {
  write(R"({"sinceBootOffsetMs": 3600000, "wallOffsetMs": -1})");
  auto first = sample();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->monotonic_ms, 3'605'000u);
  EXPECT_EQ(first->wall_ms, 1'699'999'999'999u);

  // Replaces the whole text, so both offsets are gone: the monotonic time falls back from
  // 3'605'000 to 5'000. The upper-case id comes back in lower case.
  write(R"({"bootId": "FFFFFFFF-0000-4000-8000-000000000001"})");
  auto second = sample();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->boot_id, "linux:ffffffff-0000-4000-8000-000000000001");
  EXPECT_EQ(second->monotonic_ms, 5'000u);
}

TEST_F(TestClockFile, AShiftBeforeTheEpochIsUntrusted) {
  // 1'700'000'000'000 - 1'800'000'000'000 is -100'000'000'000 ms, a time before 1970.
  write(R"({"wallOffsetMs": -1800000000000})");
  auto s = sample();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), kClockUntrusted);
}

TEST_F(TestClockFile, AMalformedFileLeavesNoClock) {
  // A wrong type or an unknown key spoils the whole file. Two offsets fail by size: the long row
  // of nines does not fit 64 bits, while -9223372036854775807 does fit but puts 5'000 ms far below
  // zero.
  for (const char* text : {"", "not json", "[]", R"({"wallOffsetMs": 1.5})", R"({"wallOffsetMs": "1"})",
                           R"({"bootId": 7})", R"({"other": 1})", R"({"wallOffsetMs": 99999999999999999999})",
                           R"({"sinceBootOffsetMs": -9223372036854775807})", R"({"bootId": "not-a-uuid"})"}) {
    write(text);
    auto s = sample();
    EXPECT_FALSE(s) << text;
  }
}

TEST(TestClockText, ParsesEachMemberAlone) {
  auto empty = parse_test_clock("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->boot_id);
  EXPECT_EQ(empty->since_boot_offset_ms, 0);
  auto wall = parse_test_clock(R"({"wallOffsetMs": -5})");
  ASSERT_TRUE(wall);
  EXPECT_EQ(wall->wall_offset_ms, -5);
}

}  // namespace
}  // namespace station::platform
