// The channel probe on Windows pipes, against a stand-in service in this process: the version
// when this process runs as LocalSystem, the spoof refusal when it does not (as under Wine,
// where every process runs as the desktop user).
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/winerror.h"
#include "winlogon/pipe.h"
#include "winlogon/probe.h"
#include "winlogon/probe_test_support.h"

namespace quilo::winlogon {
namespace {

TEST(ProbeWin32, ServedByThisProcess) {
  core::Context ctx = core::Context::Background().WithTimeout(std::chrono::seconds(10));
  std::string name = test::PipeName();
  auto none = Ping(ctx, name);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Message().starts_with("служба Quilo ID не отвечает: "));
  EXPECT_TRUE(core::Is(none.error(), core::ErrNotExist)) << none.error().Message();

  test::FakeService service(name, "PONG 1 a\\\\b\n");
  auto r = test::PingWhenServed(ctx, name);
  if (processIsSystem(GetCurrentProcessId())) {
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, "a\\b");
    EXPECT_EQ(service.Request(), "PING 1\n");
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "канал Quilo ID открыт не службой SYSTEM — подмена");
  }
}

// The service's one instance is taken: Ping tries again until its context ends, well within
// the busy window, and then reports the busy pipe.
TEST(ProbeWin32, BusyPipeUntilTheContextEnds) {
  using namespace std::chrono_literals;
  core::Context ctx = core::Context::Background().WithTimeout(10s);
  std::string name = test::PipeName();
  test::FakeService service(name, "");
  auto held = Dial(ctx, name);
  for (auto giveUp = core::Clock::now() + 5s;
       !held && core::Is(held.error(), core::ErrNotExist) && core::Clock::now() < giveUp;
       held = Dial(ctx, name))
    Sleep(2);
  ASSERT_TRUE(held) << held.error().Message();

  auto start = core::Clock::now();
  auto r = Ping(ctx.WithTimeout(300ms), name);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "служба Quilo ID не отвечает: " + platform::WinFailure(ERROR_PIPE_BUSY).Message());
  EXPECT_GE(core::Clock::now() - start, 300ms);
  EXPECT_LT(core::Clock::now() - start, kDialBusyWindow);
}

}  // namespace
}  // namespace quilo::winlogon
