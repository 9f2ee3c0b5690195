#include <gtest/gtest.h>

#include <vector>

#include "protocol/localtime.h"
#include "protocol/release.h"
#include "testing/testing.h"

namespace quilo::protocol {
namespace {

// The window follows the machine's time zone (here set through TZ), not UTC, and a changed
// zone is seen without restarting.
TEST(LocalTime, FollowsTimeZone) {
  const int64_t t = 1704141000;  // 2024-01-01 20:30 UTC, a Monday
  UpdateWindow w{1 << 1, 1380, 1440};
  {
    testing::ScopedEnv tz("TZ", "QLO-3");
    auto c = localClock(t);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->Weekday, 1);
    EXPECT_EQ(c->Minute, 23 * 60 + 30);
    EXPECT_TRUE(w.Open(t));
    auto later = localClock(t + 3600 + 7);  // past local midnight
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ((std::vector<int>{later->Year, later->Month, later->Day, later->Hour, later->Min,
                                later->Second}),
              (std::vector<int>{2024, 1, 2, 0, 30, 7}));
  }
  {
    testing::ScopedEnv tz("TZ", "QLO+5");
    auto c = localClock(t);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->Minute, 15 * 60 + 30);
    EXPECT_FALSE(w.Open(t));
  }
}

}  // namespace
}  // namespace quilo::protocol
