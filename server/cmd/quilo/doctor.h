// Parts of the doctor command that are judged at a given time, for its tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quilo::cmd {

// A cached portal bundle older than this is a failure.
inline constexpr std::chrono::seconds kBundleAgeLimit{600};

// One finding of the doctor.
struct doctorLine {
  enum class Kind { OK, Fail, Warn };
  Kind kind;
  std::string key;  // of a failure
  std::string text;
  bool operator==(const doctorLine&) const = default;
};

// The bundle's freshness at time now: OK below 10 minutes, else the bundle-age failure.
doctorLine bundleAgeLine(int64_t seq, int64_t fetchedAt, int64_t now);

}  // namespace quilo::cmd
