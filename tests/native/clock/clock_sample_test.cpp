// The trusted clock sample: from the machine's real clocks, and from readers
// that give the values the machine cannot be made to give.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "core/app/station.hpp"
#include "core/clock/clock_sample.hpp"
#include "core/commands/dispatcher.hpp"

namespace station {
namespace {

namespace fs = std::filesystem;

// The reply is stored through a reference to a local, so the command has to answer before
// dispatch_command() returns. If it does not, the "no answer" failure comes back.
Reply call_sample(Station& station, const CommandTable& table) {
  Reply reply = Reply::failure("no answer");
  Invocation inv{"grant_clock_sample", *parse_json_checked("{}"), [&](Reply r) { reply = std::move(r); }};
  EXPECT_TRUE(dispatch_command(std::move(inv), station, table));
  return reply;
}

TEST(ClockSample, TwoSamplesOfThisBootShareTheBootIdAndMoveForward) {
  NullEventSink events;
  Station station(AppConfig{}, StationPaths{}, events, 1, 1);
  CommandTable table = build_command_table();
  Reply first = call_sample(station, table);
  Reply second = call_sample(station, table);
  ASSERT_TRUE(first.ok) << first.value.dump();
  ASSERT_TRUE(second.ok) << second.value.dump();

  const std::string boot = first.value.at("bootId").get<std::string>();
  // 42 is the six characters of "linux:" and the 36 of a UUID.
  EXPECT_EQ(boot.size(), 42u);
  EXPECT_TRUE(std::regex_match(boot, std::regex("linux:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << boot;
  EXPECT_EQ(second.value.at("bootId"), boot);
  // Equal values are allowed, since both samples can fall within one millisecond.
  EXPECT_LE(first.value.at("monotonicMs").get<std::uint64_t>(), second.value.at("monotonicMs").get<std::uint64_t>());
  for (const Reply* r : {&first, &second}) {
    EXPECT_EQ(r->value.size(), 3u);
    EXPECT_TRUE(r->value.at("monotonicMs").is_number_unsigned());
    EXPECT_TRUE(r->value.at("wallMs").is_number_unsigned());
    EXPECT_LE(r->value.at("wallMs").get<std::uint64_t>(), kMaxSafeInteger);
  }
  // The boot identifier is the kernel's, not one made up per run.
  std::ifstream in(platform::kBootIdFile);
  std::string kernel;
  std::getline(in, kernel);
  EXPECT_EQ(boot, "linux:" + kernel);
}

TEST(ClockSample, BootIdFileMissingOrNotAUuidIsUnavailable) {
  std::string tmpl = (fs::temp_directory_path() / "clock-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  struct Case {
    const char* content;  // nullptr: no file at all
    const char* error;    // nullptr: accepted
  };
  // The newline at the end is optional, and upper-case digits are accepted but come out in lower
  // case. Length, dashes and hex digits are checked: one "g" among the digits or one "_" in place
  // of a dash is enough for a refusal.
  const Case cases[] = {
      {nullptr, "unavailable"},
      {"", "unavailable"},
      {"not-a-boot-id\n", "unavailable"},
      {"0f9e8d7c-6b5a-4938-8271-6a5b4c3d2e1\n", "unavailable"},     // one digit short
      {"0f9e8d7c-6b5a-4938-8271-6a5b4c3d2e1fz", "unavailable"},     // one too many
      {"0f9e8d7c_6b5a-4938-8271-6a5b4c3d2e1f\n", "unavailable"},
      {"0f9e8d7c-6b5a-4938-8271-6a5b4c3d2e1g\n", "unavailable"},
      {"0F9E8D7C-6B5A-4938-8271-6A5B4C3D2E1F\n", nullptr},
      {"0f9e8d7c-6b5a-4938-8271-6a5b4c3d2e1f", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(no file)");
    const fs::path file = dir / "boot_id";
    // The cases share one file name, so what the previous case wrote must go, or a case without
    // content could find an old file.
    fs::remove(file);
    if (c.content) std::ofstream(file) << c.content;
    auto sample = take_clock_sample(platform::system_clock_readers(file));
    if (c.error) {
      ASSERT_FALSE(sample.ok());
      EXPECT_EQ(sample.error(), c.error);
    } else {
      ASSERT_TRUE(sample.ok()) << sample.error();
      EXPECT_EQ(sample->boot_id, "linux:0f9e8d7c-6b5a-4938-8271-6a5b4c3d2e1f");
    }
  }
  fs::remove_all(dir);
}

TEST(ClockSample, UnusableClockValuesAreUntrusted) {
  // The limit is 2^53 - 1 = 9007199254740991 ms. Dividing by 1000 leaves 991, so kSafeSeconds with
  // 991'000'000 ns is exactly the limit, and with 992'000'000 ns it is 2^53, one too many.
  constexpr std::int64_t kSafeSeconds = static_cast<std::int64_t>(kMaxSafeInteger / 1000);  // 9007199254740
  struct Case {
    const char* name;
    std::optional<timespec> since_boot;
    std::optional<timespec> wall;
    const char* error;  // nullptr: accepted
    // Cases that expect an error leave these at zero, as the loop does not read them then.
    std::uint64_t monotonic_ms = 0, wall_ms = 0;
  };
  // Nanoseconds are cut to whole milliseconds, not rounded: 12 s and 345'999'999 ns give 12'000 +
  // 345 = 12'345. Second -1 with 500'000'000 ns is -500 ms, still before 1970 and refused, while 0
  // itself is accepted. INT64_MAX seconds do not fit once multiplied by 1000 and must end as
  // "untrusted", not as a wrapped number. A nanosecond part of 1'000'000'000 is refused because
  // the valid range ends one below it.
  const Case cases[] = {
      {"ordinary", timespec{12, 345'999'999}, timespec{1'700'000'000, 1'500'000}, nullptr, 12'345,
       1'700'000'000'001},
      {"wall clock before 1970", timespec{5, 0}, timespec{-1, 500'000'000}, "untrusted"},
      {"wall clock long before 1970", timespec{5, 0}, timespec{-86'400 * 365, 0}, "untrusted"},
      {"wall clock exactly at 1970", timespec{0, 0}, timespec{0, 0}, nullptr, 0, 0},
      {"wall clock unreadable", timespec{5, 0}, std::nullopt, "untrusted"},
      {"boot clock unreadable", std::nullopt, timespec{5, 0}, "untrusted"},
      {"milliseconds overflow", timespec{5, 0}, timespec{INT64_MAX, 0}, "untrusted"},
      {"largest safe integer", timespec{kSafeSeconds, 991'000'000}, timespec{1, 0}, nullptr, kMaxSafeInteger, 1'000},
      {"2^53 is not safe", timespec{kSafeSeconds, 992'000'000}, timespec{1, 0}, "untrusted"},
      {"wall clock past 2^53", timespec{1, 0}, timespec{kSafeSeconds + 1, 0}, "untrusted"},
      {"nanoseconds out of range", timespec{1, 1'000'000'000}, timespec{1, 0}, "untrusted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The boot id is valid in each case, so an error can come only from the two clocks. The
    // lambdas refer to the current case and are used only within this pass of the loop.
    platform::ClockReaders readers{
        [] { return std::optional<std::string>("0f9e8d7c-6b5a-4938-8271-6a5b4c3d2e1f\n"); },
        [&] { return c.since_boot; },
        [&] { return c.wall; },
    };
    auto sample = take_clock_sample(readers);
    if (c.error) {
      ASSERT_FALSE(sample.ok());
      EXPECT_EQ(sample.error(), c.error);
      continue;
    }
    ASSERT_TRUE(sample.ok()) << sample.error();
    EXPECT_EQ(sample->monotonic_ms, c.monotonic_ms);
    EXPECT_EQ(sample->wall_ms, c.wall_ms);
    // Comparing the text fixes the order of the keys and shows that the times are written as plain
    // numbers without quotes.
    EXPECT_EQ(clock_sample_to_json(*sample).dump(),
              "{\"bootId\":\"linux:0f9e8d7c-6b5a-4938-8271-6a5b4c3d2e1f\",\"monotonicMs\":" +
                  std::to_string(c.monotonic_ms) + ",\"wallMs\":" + std::to_string(c.wall_ms) + "}");
  }
}

TEST(ClockSample, AMissingBootIdIsUnavailableEvenWhenTheClocksAreBad) {
  // The clocks alone would give "untrusted", as an unreadable clock and a negative time do above.
  // With the boot id missing as well the error is "unavailable", so the boot id takes precedence.
  platform::ClockReaders readers{[] { return std::optional<std::string>(); },
                                 [] { return std::optional<timespec>(); },
                                 [] { return std::optional<timespec>(timespec{-5, 0}); }};
  auto sample = take_clock_sample(readers);
  ASSERT_FALSE(sample.ok());
  EXPECT_EQ(sample.error(), "unavailable");
}

}  // namespace
}  // namespace station
