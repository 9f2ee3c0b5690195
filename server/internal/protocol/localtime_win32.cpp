#include <windows.h>

#include <cstdint>

#include "protocol/localtime.h"

namespace quilo::protocol {

// The zone set in Windows, not the C runtime's: the runtime prefers a TZ variable, which
// Windows ignores and whose syntax cannot name a zone (TZ=Europe/Berlin reads as UTC).
std::optional<LocalClock> localClock(int64_t t) {
  // FILETIME counts 100-nanosecond ticks since 1601-01-01 UTC; FileTimeToSystemTime takes
  // values below 2^63.
  constexpr int64_t kEpochOffset = 11644473600;  // seconds from 1601 to 1970
  constexpr int64_t kTicksPerSecond = 10000000;
  constexpr int64_t kMaxSeconds = INT64_MAX / kTicksPerSecond - kEpochOffset;
  if (t < -kEpochOffset || t > kMaxSeconds) return std::nullopt;
  uint64_t ticks = static_cast<uint64_t>(t + kEpochOffset) * kTicksPerSecond;
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc, local;
  if (!FileTimeToSystemTime(&ft, &utc)) return std::nullopt;

  // The current zone with the daylight-saving rules of that year; with automatic
  // daylight-saving adjustment switched off, the zone as Windows reports it.
  DYNAMIC_TIME_ZONE_INFORMATION zone{};
  if (GetDynamicTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) return std::nullopt;
  TIME_ZONE_INFORMATION rules{};
  if (zone.DynamicDaylightTimeDisabled ||
      !GetTimeZoneInformationForYear(utc.wYear, &zone, &rules)) {
    rules.Bias = zone.Bias;
    rules.StandardDate = zone.StandardDate;
    rules.StandardBias = zone.StandardBias;
    rules.DaylightDate = zone.DaylightDate;
    rules.DaylightBias = zone.DaylightBias;
  }
  if (!SystemTimeToTzSpecificLocalTime(&rules, &utc, &local)) return std::nullopt;
  return LocalClock{local.wDayOfWeek, local.wHour * 60 + local.wMinute,
                    local.wYear,      local.wMonth,
                    local.wDay,       local.wSecond};
}

}  // namespace quilo::protocol
