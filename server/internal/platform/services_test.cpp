// The service-manager port on both targets: the Windows service control manager (under
// Wine) and the stand-in's (a temporary system root), with a small service built in the tree.
#include "platform/services.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "platform/winerror.h"
#include "testing/testing.h"

namespace quilo::platform {
namespace {

using namespace std::chrono_literals;

// Gives each test a system root and a service name of its own. The destructor's body runs before
// the members are destroyed, so the cleanup still works on the temporary root.
class Services : public ::testing::Test {
 protected:
  // The suffix from 0 to 99999 keeps apart runs that share one service manager, as no temporary
  // root separates them on Windows.
  Services()
      : root_("QUILO_SYSROOT", sysroot_.path().string()),
        name_("QuiloTest" + std::to_string(std::random_device{}() % 100000)) {}
  // Results are ignored because a test that went well has already deleted its service; then Open
  // fails and nothing is left to do.
  ~Services() override {
    // Whatever the test left: stopped and deleted.
    if (auto scm = ServiceManager::Connect())
      if (auto svc = scm->Open(name_)) {
        (void)svc->Control(kControlStop);
        (void)svc->Delete();
      }
  }

  // The command line of the test service: its name and the report file, quoted.
  std::string commandLine(const std::string& report) {
    std::string bin = testing::BinPath("platform_testsvc");
    for (char& c : bin)
      if (c == '/' && bin.size() > 1 && bin[1] == ':') c = '\\';  // a Windows path under Wine
    return "\"" + bin + "\" " + name_ + " \"" + report + "\"";
  }

  // Polls up to 1000 times with 20 ms between, about 20 seconds in all. A failed query counts as
  // not there yet.
  bool waitFor(Service& svc, ServiceState state) {
    for (int i = 0; i < 1000; ++i) {
      auto s = svc.Query();
      if (s && s->State == state) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Must stay ahead of root_, whose constructor takes the path of this directory; members are
  // built in the order of declaration.
  testing::TempDir sysroot_;
  testing::ScopedEnv root_;
  std::string name_;
};

TEST_F(Services, RegistrationAndRecoveryReadBack) {
  auto scm = ServiceManager::Connect();
  ASSERT_TRUE(scm) << scm.error().Message();
  auto missing = scm->Open(name_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsWinError(missing.error(), kErrorServiceDoesNotExist)) << missing.error().Message();

  ServiceConfig c;
  // This service is registered but never started, so the report file is never written.
  c.BinaryPath = commandLine("unused");
  c.DisplayName = "Quilo Test";
  // Text outside ASCII shows that the conversions to and from the stored form lose nothing.
  c.Description = "Вход в Windows с подтверждением на телефоне";
  c.StartType = kStartManual;
  auto svc = scm->Create(name_, c);
  ASSERT_TRUE(svc) << svc.error().Message();
  // A second registration under the same name must fail and leave the first one as it was, which
  // the reads below confirm.
  auto twice = scm->Create(name_, c);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(IsWinError(twice.error(), kErrorServiceExists)) << twice.error().Message();

  auto back = svc->Config();
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->BinaryPath, c.BinaryPath);
  EXPECT_EQ(back->DisplayName, c.DisplayName);
  EXPECT_EQ(back->Description, c.Description);
  EXPECT_EQ(back->StartType, kStartManual);
  EXPECT_EQ(back->Account, "LocalSystem");

  // A reset period of one day and three different delays, so that a lost or reordered delay makes
  // the comparison fail.
  RecoveryActions ra{86400s, {2000ms, 5000ms, 30000ms}};
  ASSERT_TRUE(svc->SetRecovery(ra));
  auto got = svc->Recovery();
  // Wine keeps the actions but does not answer their query (ERROR_INVALID_LEVEL).
  constexpr uint32_t kErrorInvalidLevel = 124;
  // Only that one error code skips the comparison. Any other failure still fails the test.
  if (got || !IsWinError(got.error(), kErrorInvalidLevel)) {
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, ra);
  }

  auto st = svc->Query();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->State, ServiceState::Stopped);
  ASSERT_TRUE(svc->Delete());
}

TEST_F(Services, TheTestServiceStartsReportsAndStops) {
  testing::TempDir dir;
  std::string report = dir.Join("report");
  auto scm = ServiceManager::Connect();
  ASSERT_TRUE(scm);
  ServiceConfig c;
  c.BinaryPath = commandLine(report);
  c.DisplayName = "Quilo Test";
  c.StartType = kStartManual;
  auto svc = scm->Create(name_, c);
  ASSERT_TRUE(svc) << svc.error().Message();
  auto started = svc->Start();
  ASSERT_TRUE(started) << started.error().Message() << "\n" << testing::ReadFile(report);
  // A successful Start does not mean the service is running yet, so the state is polled before the
  // status is checked.
  ASSERT_TRUE(waitFor(*svc, ServiceState::Running)) << testing::ReadFile(report);
  auto running = svc->Query();
  // Both bits, 0x1 | 0x4 = 0x5, come from the service's own report, so this shows that its status
  // got through.
  EXPECT_EQ(running->ControlsAccepted, kAcceptStop | kAcceptShutdown);
  EXPECT_NE(running->ProcessId, 0u);
  auto again = svc->Start();
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsWinError(again.error(), kErrorServiceAlreadyRunning)) << again.error().Message();

  auto stop = svc->Control(kControlStop);
  ASSERT_TRUE(stop) << stop.error().Message();
  ASSERT_TRUE(waitFor(*svc, ServiceState::Stopped));
  EXPECT_EQ(svc->Query()->Win32ExitCode, 0u);
  // The whole file is compared, so a missing start argument or a second stop request would show.
  EXPECT_EQ(testing::ReadFile(report), "started service " + name_ + "\nstopping 1\n");
  // A stopped service takes no controls, and both targets must say so with the same code.
  auto idle = svc->Control(kControlStop);
  ASSERT_FALSE(idle);
  EXPECT_TRUE(IsWinError(idle.error(), kErrorServiceNotActive)) << idle.error().Message();

  ASSERT_TRUE(svc->Delete());
  { Service closed = std::move(*svc); }  // the service goes once its last handle is closed
  bool gone = false;
  // The removal may lag behind the closing of the handle, so Open is tried for about 4 seconds
  // until it fails.
  for (int i = 0; i < 200 && !gone; ++i, std::this_thread::sleep_for(20ms))
    gone = !scm->Open(name_).has_value();
  EXPECT_TRUE(gone);
}

// The test runner is an ordinary process, so the answer must be a plain false and not an error.
TEST_F(Services, OutsideTheServiceManagerThereIsNoService) {
  auto service = IsWindowsService();
  ASSERT_TRUE(service) << service.error().Message();
  EXPECT_FALSE(*service);
}

}  // namespace
}  // namespace quilo::platform
