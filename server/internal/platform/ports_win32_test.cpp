// What the ports give on Windows beyond what both targets share: the session queries of this
// process's session and the token tests, as far as the system answers them.
#include <gtest/gtest.h>

#include "platform/accounts.h"
#include "platform/os_win32.h"
#include "platform/sessions.h"

namespace quilo::platform {
namespace {

TEST(PortsWin32, SessionOfThisProcess) {
  DWORD session = 0;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
  auto proto = QuerySessionBytes(session, SessionInfoClass::ClientProtocolType);
  ASSERT_TRUE(proto) << proto.error().Message();
  ASSERT_GE(proto->size(), 2u);
  EXPECT_EQ((*proto)[0] | ((*proto)[1] << 8), 0);  // a console session
}

TEST(PortsWin32, TokenUserOfThisProcess) {
  auto me = CurrentAccount();
  ASSERT_TRUE(me) << me.error().Message();
  EXPECT_FALSE(me->Name.empty());
  EXPECT_FALSE(ProcessIsLocalSystem(0x7FFFFFF0));  // no such process
}

}  // namespace
}  // namespace quilo::platform
