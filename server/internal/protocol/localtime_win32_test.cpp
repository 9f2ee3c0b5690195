#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "protocol/localtime.h"

namespace quilo::protocol {
namespace {

// Sets TZ in the C runtime's own copy of the environment for the life of the object.
class ScopedRuntimeTZ {
 public:
  explicit ScopedRuntimeTZ(const char* value) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    _putenv_s("TZ", value);
    _tzset();
  }
  ~ScopedRuntimeTZ() {
    _putenv_s("TZ", old_ ? old_->c_str() : "");
    _tzset();
  }
  ScopedRuntimeTZ(const ScopedRuntimeTZ&) = delete;
  ScopedRuntimeTZ& operator=(const ScopedRuntimeTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

// Local time is the zone set in Windows, the one the machine's clock shows. The C runtime's
// TZ variable, which Windows ignores and which cannot even express a zone name such as
// Europe/Berlin, plays no part.
TEST(LocalTime, FollowsTheWindowsZone) {
  for (const char* tz : {"QLO-3", "QLO+5", "Europe/Berlin"}) {
    SCOPED_TRACE(tz);
    ScopedRuntimeTZ scoped(tz);
    bool compared = false;
    for (int attempt = 0; attempt < 5 && !compared; ++attempt) {
      SYSTEMTIME before, after;
      GetLocalTime(&before);
      auto c = localClock(static_cast<int64_t>(std::time(nullptr)));
      GetLocalTime(&after);
      if (before.wMinute != after.wMinute) continue;  // the minute turned over: try again
      ASSERT_TRUE(c.has_value());
      EXPECT_EQ(c->Weekday, before.wDayOfWeek);
      EXPECT_EQ(c->Minute, before.wHour * 60 + before.wMinute);
      EXPECT_EQ(c->Year, before.wYear);
      EXPECT_EQ(c->Month, before.wMonth);
      EXPECT_EQ(c->Day, before.wDay);
      if (before.wSecond == after.wSecond) {
        EXPECT_EQ(c->Second, before.wSecond);
      }
      compared = true;
    }
    EXPECT_TRUE(compared);
  }
}

TEST(LocalTime, OutOfRangeTimes) {
  EXPECT_TRUE(localClock(0).has_value());
  EXPECT_FALSE(localClock(-11644473601).has_value());
  EXPECT_FALSE(localClock(std::numeric_limits<int64_t>::max()).has_value());
  EXPECT_FALSE(localClock(std::numeric_limits<int64_t>::min()).has_value());
}

}  // namespace
}  // namespace quilo::protocol
