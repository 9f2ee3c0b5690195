#include <time.h>

#include "protocol/localtime.h"

namespace quilo::protocol {

std::optional<LocalClock> localClock(int64_t t) {
  // localtime_r need not look at the zone again; tzset picks up a changed TZ or zone file.
  tzset();
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  if (!localtime_r(&tt, &tm)) return std::nullopt;
  return LocalClock{tm.tm_wday,        tm.tm_hour * 60 + tm.tm_min,
                    tm.tm_year + 1900, tm.tm_mon + 1,
                    tm.tm_mday,        tm.tm_sec};
}

}  // namespace quilo::protocol
