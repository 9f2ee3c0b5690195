#include <gtest/gtest.h>

#include <tuple>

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
  }
  {
    testing::ScopedEnv tz("TZ", "QLO+5");
    auto c = localClock(t);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->Minute, 15 * 60 + 30);
    EXPECT_FALSE(w.Open(t));
  }
  {
    testing::ScopedEnv tz("TZ", "QLO-4");  // past local midnight: the next day
    auto c = localClock(t + 59);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(std::tuple(c->Year, c->Month, c->Day, c->Weekday, c->Minute, c->Second),
              std::tuple(2024, 1, 2, 2, 30, 59));
  }
}

}  // namespace
}  // namespace quilo::protocol
