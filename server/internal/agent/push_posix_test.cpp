// A push that ends cuts its phones' held long polls at the relay: the relay sees the client
// hang up at once instead of answering the poll 25 seconds later. (Linux only: Wine's WinHTTP
// keeps a cancelled request's connection until the server answers.)
#include <gtest/gtest.h>

#include "agent/decision.h"
#include "agent/logon_test_fixture.h"

namespace quilo::agent {
namespace {

using core::json::Value;
using Conv = test::ScriptedConversation;

class PushHangUp : public test::LogonPeerTest {
 protected:
  // The held poll of the phone ended as a hang-up, within a second of the push's end.
  void expectHungUp(const Value& phone, double endedAt) {
    Value poll = waitForPoll(phone, true);
    EXPECT_EQ(poll["status"], "hangup");
    EXPECT_LT(poll["ended"].get<double>() - endedAt, 1.0);
  }
  static double wallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

TEST_F(PushHangUp, EveryWayOutCutsTheHeldPolls) {
  Login login{"alice", "console", "windows", false, nullptr};
  {
    SCOPED_TRACE("another phone approves");
    Value silent = addPhone("alice", "Silent", Value{{"action", "ignore"}});
    pair("alice",
         {addPhone("alice", "Pixel", Value{{"action", "approve"}, {"delay", 0.3}}), silent});
    EXPECT_EQ(Authenticate(ctx, config, client, log.fn(), login).result, Result::Approved);
    expectHungUp(silent, wallNow());
  }
  {
    SCOPED_TRACE("the deadline");
    config.TimeoutSeconds = 1;
    Value held = addPhone("alice", "Held", Value{{"action", "ignore"}});
    fault(held, Value{{"endpoint", "login_status"}, {"delay", 30}});
    pair("alice", {held});
    EXPECT_EQ(Authenticate(ctx, config, client, log.fn(), login).result, Result::TimedOut);
    expectHungUp(held, wallNow());
  }
  {
    SCOPED_TRACE("the conversation breaks");
    config.TimeoutSeconds = 30;
    Value silent = addPhone("alice", "Silent", Value{{"action", "ignore"}});
    pair("alice", {silent});
    Conv conv({Conv::Break([&] { waitForPoll(silent, false); })});
    EXPECT_EQ(HandleAuth(ctx, config, client, conv, log.fn(), login), Verdict::Deny);
    expectHungUp(silent, wallNow());
  }
}

}  // namespace
}  // namespace quilo::agent
