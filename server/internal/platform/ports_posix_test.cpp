// What the ports give on the Linux stand-in beyond what both targets share: the event log's
// entries, the session answers, and the LocalSystem test.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/files.h"
#include "platform/accounts.h"
#include "platform/eventlog.h"
#include "platform/sessions.h"
#include "platform/winerror.h"
#include "testing/testing.h"
#include "winsim/eventlog.h"
#include "winsim/sessions.h"

namespace quilo::platform {
namespace {

class Ports : public ::testing::Test {
 protected:
  testing::TempDir sysroot_;
  testing::ScopedEnv root_{"QUILO_SYSROOT", sysroot_.path().string()};
};

TEST_F(Ports, EventLogEntriesAndUnregisteredSources) {
  auto none = EventLog::Open("QuiloID");
  ASSERT_FALSE(none);
  EXPECT_TRUE(core::Is(none.error(), core::ErrNotExist)) << none.error().Message();
  ASSERT_TRUE(InstallEventSource("QuiloID", "%SystemRoot%\\System32\\EventCreate.exe", 7));
  auto log = EventLog::Open("QuiloID");
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->Write(EventType::Error, 1, "служба: сбой"));
  auto events = winsim::ReadEvents();
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].source, "QuiloID");
  EXPECT_EQ((*events)[0].type, winsim::EventType::kError);
  EXPECT_EQ((*events)[0].id, 1u);
  EXPECT_EQ((*events)[0].text, "служба: сбой");
}

TEST_F(Ports, SessionAnswersAreTheWindowsBytes) {
  // No sessions file: every session is a console session without a user.
  EXPECT_EQ(*QuerySessionBytes(1, SessionInfoClass::ClientProtocolType),
            (std::vector<uint8_t>{0, 0}));
  ASSERT_TRUE(winsim::AddSession({2, winsim::kProtocolRdp, "192.0.2.7", "alice", "CORP"}));
  EXPECT_EQ(*QuerySessionBytes(2, SessionInfoClass::ClientProtocolType),
            (std::vector<uint8_t>{2, 0}));
  auto addr = QuerySessionBytes(2, SessionInfoClass::ClientAddress);
  ASSERT_TRUE(addr);
  ASSERT_EQ(addr->size(), 24u);
  EXPECT_EQ((*addr)[0], 2);
  EXPECT_EQ(std::vector<uint8_t>(addr->begin() + 6, addr->begin() + 10),
            (std::vector<uint8_t>{192, 0, 2, 7}));
  EXPECT_EQ(*QuerySessionText(2, SessionInfoClass::UserName), "alice");
  EXPECT_EQ(*QuerySessionText(2, SessionInfoClass::DomainName), "CORP");
  EXPECT_EQ(*QuerySessionBytes(2, SessionInfoClass::UserName),
            (std::vector<uint8_t>{'a', 0, 'l', 0, 'i', 0, 'c', 0, 'e', 0, 0, 0}));
  auto missing = QuerySessionBytes(9, SessionInfoClass::ClientProtocolType);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "The specified session cannot be found.");
  EXPECT_TRUE(IsWinError(missing.error(), 7022));
}

TEST_F(Ports, LocalSystemIsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  EXPECT_TRUE(ProcessIsLocalSystem(static_cast<uint32_t>(::getpid())));
  auto me = CurrentAccount();
  ASSERT_TRUE(me) << me.error().Message();
  EXPECT_EQ(me->Domain, "NT AUTHORITY");
  EXPECT_EQ(me->Name, "SYSTEM");
  // A process of another user (an administrator by group or not) is not LocalSystem.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setuid(65534) != 0) ::_exit(1);
    char b = 'r';
    if (::write(ready[1], &b, 1) != 1 || ::read(done[0], &b, 1) != 1) ::_exit(1);
    ::_exit(0);
  }
  char b;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  EXPECT_FALSE(ProcessIsLocalSystem(static_cast<uint32_t>(child)));
  auto other = ProcessAccount(static_cast<uint32_t>(child));
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(other->Name, "nobody");
  ASSERT_EQ(::write(done[1], &b, 1), 1);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(ProcessIsLocalSystem(static_cast<uint32_t>(child)));  // ended
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

}  // namespace
}  // namespace quilo::platform
