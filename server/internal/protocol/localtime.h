// Local wall-clock time of a Unix time, in the machine's current time zone: TZ or the zone file
// on POSIX, the zone set in Windows on Windows (an OS adapter pair: localtime_posix.cpp,
// localtime_win32.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quilo::protocol {

struct LocalClock {
  int Weekday;  // 0 = Sunday
  int Minute;   // minutes after local midnight
  int Year;
  int Month;   // 1 to 12
  int Day;     // 1 to 31
  int Second;  // seconds after the minute
};

// "YYYY-MM-DD HH:MM" in local time (with minutes false: "YYYY-MM-DD"); "" when unknown.
std::string localDateTime(int64_t t, bool minutes = true);

// nullopt when the time cannot be converted.
std::optional<LocalClock> localClock(int64_t t);

}  // namespace quilo::protocol
