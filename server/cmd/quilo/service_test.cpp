// The service command typed in a console.
#include <gtest/gtest.h>

#include "testing/testing.h"

namespace quilo::cmd {
namespace {

TEST(ServiceCommand, OutsideTheServiceManager) {
  auto bare = testing::RunProgram(testing::BinPath("quilo"), {"service"});
  EXPECT_EQ(bare.code, 2);
  EXPECT_EQ(bare.err,
            "quilo service запускает диспетчер служб Windows; в консоли: quilo service run\n");
  auto unknown = testing::RunProgram(testing::BinPath("quilo"), {"service", "start"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "quilo: использование: quilo service [run | install | uninstall]\n");
}

}  // namespace
}  // namespace quilo::cmd
