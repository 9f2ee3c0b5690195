// The module check of a file: this platform's module format, read from disk.
#include "winlogon/module.h"

#include <gtest/gtest.h>

#include "winlogon/image_test_support.h"
#include "winlogon/module_os.h"

namespace quilo::winlogon {
namespace {

TEST(CheckDLL, ReadsThePlatformsModuleFormat) {
  const std::string own = std::string(moduleFormat()) == "PE" ? "provider.dll" : "provider.so";
  auto ok = CheckDLL(test::ImagePath(own));
  EXPECT_TRUE(ok.has_value()) << ok.error().Message();

  auto missing = CheckDLL(test::ImagePath("missing.dll"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("не " + std::string(moduleFormat()) + ": "))
      << missing.error().Message();
  EXPECT_NE(missing.error().Message().find("missing.dll"), std::string::npos);
}

}  // namespace
}  // namespace quilo::winlogon
