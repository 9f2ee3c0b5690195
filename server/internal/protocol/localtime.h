// Local wall-clock time of a Unix time, in the machine's current time zone: TZ or the zone file
// on POSIX, the zone set in Windows on Windows (an OS adapter pair: localtime_posix.cpp,
// localtime_win32.cpp).
#pragma once

#include <cstdint>
#include <optional>

namespace quilo::protocol {

struct LocalClock {
  int Weekday;  // 0 = Sunday
  int Minute;   // minutes after local midnight
  int Year = 0, Month = 0, Day = 0, Second = 0;  // the date; Month and Day from 1
};

// nullopt when the time cannot be converted.
std::optional<LocalClock> localClock(int64_t t);

}  // namespace quilo::protocol
