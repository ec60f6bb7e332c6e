#include "shell/page_revival.hpp"

#include <gtest/gtest.h>

namespace station::shell {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

TEST(PageRevival, ReloadsAFewTimesAMinuteThenLeavesThePage) {
  PageRevival revival;
  const steady_clock::time_point t0{};
  for (std::size_t i = 0; i < PageRevival::kMaxReloads; ++i) EXPECT_TRUE(revival.may_reload(t0 + seconds(i)));
  EXPECT_FALSE(revival.may_reload(t0 + seconds(10)));
  // A refused end is not counted: the first reload leaves the window at 60 s.
  EXPECT_TRUE(revival.may_reload(t0 + seconds(60)));
  EXPECT_FALSE(revival.may_reload(t0 + seconds(60)));
}

TEST(PageRevival, EndsFarApartAreAlwaysReloaded) {
  PageRevival revival;
  const steady_clock::time_point t0{};
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(revival.may_reload(t0 + seconds(30 * i)));
}

}  // namespace
}  // namespace station::shell
