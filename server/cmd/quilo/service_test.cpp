// The service command typed in a console.
#include "quilo/service.h"

#include <gtest/gtest.h>

#include <cctype>

#include "agent/config.h"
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

// The service is registered with `service` alone only for the default configuration path, byte
// for byte; any other spelling of a path keeps its -config.
TEST(ServiceCommand, RegisteredArguments) {
  const std::string def = agent::Locations::Default().defaultConfigPath;
  std::string upper = def;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  using V = std::vector<std::string>;
  EXPECT_EQ(serviceArgs(def), V{"service"});
  for (const std::string& other : {upper, def + " ", std::string("D:\\my dir\\config.json")})
    EXPECT_EQ(serviceArgs(other), (V{"-config", other, "service"})) << other;
}

}  // namespace
}  // namespace quilo::cmd
