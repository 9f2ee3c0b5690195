// The doctor's judgement of the portal bundle's age.
#include "quilo/doctor.h"

#include <gtest/gtest.h>

namespace quilo::cmd {
namespace {

TEST(Doctor, BundleAgeLimitIsTenMinutes) {
  using K = doctorLine::Kind;
  const int64_t now = 1'800'000'000;
  EXPECT_EQ(bundleAgeLine(7, now - 599, now),
            (doctorLine{K::OK, "", "пакет портала #7 получен 9m59s назад"}));
  EXPECT_EQ(bundleAgeLine(7, now - 600, now),
            (doctorLine{K::Fail, "bundle-age",
                        "пакет портала получен 10m0s назад — служба не достаёт до портала?"}));
  EXPECT_EQ(bundleAgeLine(8, now - 3 * 86400 - 5, now).text,
            "пакет портала получен 72h0m5s назад — служба не достаёт до портала?");
}

}  // namespace
}  // namespace quilo::cmd
