// The service under the Windows service control manager (Wine's in the test run): installed
// and started by the program, serving the named pipe, removed again.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/files.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "quilo/service.h"
#include "testing/testing.h"
#include "winlogon/client.h"
#include "winlogon/pipe.h"

namespace quilo::cmd {
namespace {

using namespace std::chrono_literals;

// The test below creates this key by hand to stand for a tile that is switched on; while it
// exists, uninstall has to refuse.
constexpr const char* kTileKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential "
    "Providers\\{CA7D0A63-BC86-40ED-82BF-BB2F8AE6422C}";

// The prefix's service manager is shared by the tests of a run: the test starts without a
// service QuiloID (one that another test registered is removed) and leaves none.
class WindowsService : public ::testing::Test {
 protected:
  WindowsService() { removeService(); }
  // The destructor cleans up even when a failed ASSERT leaves the test body early.
  ~WindowsService() override { removeService(); }
  static void removeService() {
    auto scm = platform::ServiceManager::Connect();
    if (!scm) return;
    if (auto svc = scm->Open(kServiceName)) {
      (void)svc->Control(platform::kControlStop);
      (void)svc->Delete();
    }
    // Windows only marks a service for deletion until it has stopped and its open handles are
    // closed, so the name is polled for up to 200 pauses of 50 ms, about 10 s. Running out of
    // tries is not reported here.
    for (int i = 0; i < 200 && scm->Open(kServiceName); ++i) std::this_thread::sleep_for(50ms);
  }
  testing::Ran quilo(std::vector<std::string> args) {
    // The option goes before the command word: {"service", "install"} is run as -config <path>
    // service install.
    args.insert(args.begin(), {"-config", configPath});
    return testing::RunProgram(testing::BinPath("quilo"), args);
  }
  core::Result<std::string> ping() {
    // Only the connection is retried, since a service that has just started may not have opened
    // its pipe yet. The deadline is looked at after a failed Dial, so there is at least one
    // attempt; once connected, the outcome of the version request is returned as it is.
    for (auto giveUp = core::Clock::now() + 20s;; std::this_thread::sleep_for(50ms)) {
      auto conn = winlogon::Dial(ctx, winlogon::kPipeName);
      if (conn) return winlogon::RequestVersion(ctx, *conn);
      if (core::Clock::now() > giveUp) return core::Fail(conn.error());
    }
  }

  testing::TempDir dir;
  std::string configPath = dir.Join("config.json");
  core::Context ctx = core::Context::Background();
};

TEST_F(WindowsService, InstalledServiceServesThePipeUntilUninstalled) {
  testing::WriteFile(core::ToPath(configPath), "{\"relay_url\": \"https://relay.example.com\"}");
  auto installed = quilo({"service", "install"});
  ASSERT_EQ(installed.code, 0) << installed.err;
  EXPECT_EQ(installed.out, "Служба «Quilo ID» установлена и запущена.\n");
  auto version = ping();
  ASSERT_TRUE(version) << version.error().Message();
  EXPECT_EQ(*version, "0.3.0");
  auto running = serviceRunning();
  ASSERT_TRUE(running) << running.error().Message();
  EXPECT_TRUE(*running);
  auto reg = platform::ServiceManager::Connect()->Open(kServiceName)->Config();
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->DisplayName, "Quilo ID");
  // Only the tail is compared, because the program's path in front of it depends on the build. The
  // configuration is not at the default path, so -config has to be registered too.
  EXPECT_TRUE(reg->BinaryPath.ends_with(" -config " + platform::QuoteArg(configPath) + " service"))
      << reg->BinaryPath;

  EXPECT_EQ(quilo({"service", "install"}).err, "quilo: служба уже установлена\n");
  ASSERT_TRUE(platform::RegistryKey::Create(kTileKey));
  // The refusal must leave the service in place, or the uninstall after the key is deleted would
  // not succeed.
  EXPECT_EQ(quilo({"service", "uninstall"}).code, 1);
  ASSERT_TRUE(platform::DeleteRegistryKey(kTileKey));

  auto removed = quilo({"service", "uninstall"});
  ASSERT_EQ(removed.code, 0) << removed.err;
  auto gone = serviceRunning();
  // Here an error is the awaited outcome: a service that is stopped but still registered yields
  // false, which still counts as a value and keeps the loop going.
  for (int i = 0; i < 200 && gone; ++i, std::this_thread::sleep_for(50ms)) gone = serviceRunning();
  ASSERT_FALSE(gone);
  // The text tells a missing service from other errors, such as a failed connection to the service
  // manager.
  EXPECT_EQ(gone.error().Message(), "служба «Quilo ID» не установлена");
}

}  // namespace
}  // namespace quilo::cmd
