// Whole conversations through the logon decision against the relay and phone peer: the
// number typed after the phone's approval, the answers the protocol refuses, the texts of a
// denial, and a client that hangs up while the phone request is pending.
#include <gtest/gtest.h>

#include "core/json.h"
#include "testing/peer.h"
#include "winlogon/client.h"
#include "winlogon/serve_test_fixture.h"

namespace quilo::winlogon {
namespace {

using agent::Verdict;
using core::json::Value;
using namespace std::chrono_literals;

constexpr const char* kNumberPrompt =
    "Подтвердите вход в Quilo ID на телефоне и введите число, которое он покажет.\nНет связи у "
    "телефона — оставьте поле пустым: будет аварийный вход.";

class ServePeerTest : public ServeTest {
 protected:
  testing::Peer peer{"relay"};

  ServePeerTest() {
    config.RelayURL = peer.url();
    config.ServerName = "PC1";
    config.TimeoutSeconds = 20;
  }

  // A phone of the user on the peer, acting by the script, and the user's pairing file.
  std::string pair(const std::string& user, const std::string& action) {
    Value link = peer.control(
        "POST", "links", Value{{"user", user}, {"host", "PC1"}, {"script", {{"action", action}}}});
    agent::UserFile f;
    f.User = user;
    f.Devices.push_back(
        core::json::Decode<agent::Enrollment>(core::json::Dump(link["enrollment"])).value());
    EXPECT_TRUE(config.SaveUser(f));
    return link["link_id"].get<std::string>();
  }
  // The number that the phone shows once it has approved.
  std::string shownNumber(const std::string& link) {
    return peer.control("GET", "number?link_id=" + link + "&wait=15")["number"].get<std::string>();
  }

  // One logon from the client's side, BEGIN with the user as typed.
  core::Result<LogonOutcome> logon(Conversation& c, const std::string& user,
                                   const AnswerFn& answer) {
    return RunLogon(ctx, c.pipe.client, Begin{1, "logon", user}, answer);
  }
  bool logged(std::string_view line) {
    for (const auto& l : log())
      if (l == line) return true;
    return false;
  }
};

TEST_F(ServePeerTest, ApprovedOnThePhoneAndTheNumberTyped) {
  std::string link = pair("alice", "approve");
  auto c = start("");
  auto out = logon(*c, "CORP\\alice", [&](std::string_view) { return shownNumber(link); });
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->Result, "allow");
  EXPECT_EQ(out->Prompts, std::vector<std::string>{kNumberPrompt});
  EXPECT_EQ(c->verdict.get(), Verdict::Allow);
  EXPECT_TRUE(logged("windows login user=alice rhost=console service=windows: allow"));

  // The keyword alone is an empty answer: the number is asked for once the phone approved.
  auto again = start("");
  auto second = logon(*again, "alice", [&, n = 0](std::string_view) mutable {
    return n++ == 0 ? std::string() : shownNumber(link);
  });
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->Result, "allow");
  EXPECT_EQ(second->Prompts,
            (std::vector<std::string>{kNumberPrompt, "Введите число, которое показал телефон: "}));
}

TEST_F(ServePeerTest, AnswerLongerThanTheProtocolAllowsIsRefused) {
  pair("alice", "approve");
  auto c = start("");
  auto out = logon(*c, "alice", [](std::string_view) { return std::string(kMaxAnswer + 1, '7'); });
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->Result, "deny");
  EXPECT_EQ(out->Text, "Вход не подтверждён.");
  EXPECT_TRUE(
      logged("user=alice rhost=console: conversation: winlogon: protocol error: answer "
             "too long"))
      << core::json::Dump(Value(log()));
}

TEST_F(ServePeerTest, DenialsCarryTheirTexts) {
  pair("alice", "deny");
  auto denied = start("");
  auto out = logon(*denied, "alice", [](std::string_view) { return std::string("12"); });
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->Result, "deny");
  EXPECT_EQ(out->Infos, std::vector<std::string>{"Вход отклонён на телефоне."});
  EXPECT_EQ(out->Text, "Вход отклонён на телефоне.");

  auto unpaired = start("");
  auto none = logon(*unpaired, "bob", nullptr);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(none->Result, "deny");
  EXPECT_TRUE(none->Infos.empty());
  EXPECT_EQ(none->Text, "Для этой учётной записи нет телефона в Quilo ID.");
}

// The phone never answers; the client hangs up while the service waits for it. The wait
// ends at once, not when the push times out.
TEST_F(ServePeerTest, HangingUpEndsThePendingPhoneRequest) {
  config.NumberMatching = "never";
  pair("alice", "ignore");
  auto c = start("BEGIN 1 1 logon alice\n");
  for (auto giveUp = core::Clock::now() + 10s;
       peer.control("GET", "requests?endpoint=login_status")["requests"].empty();) {
    ASSERT_LT(core::Clock::now(), giveUp) << "no phone request";
    std::this_thread::sleep_for(20ms);
  }
  auto hungUp = core::Clock::now();
  c->pipe.client.Close();
  ASSERT_EQ(c->verdict.wait_for(3s), std::future_status::ready);
  EXPECT_LT(core::Clock::now() - hungUp, 3s);
  EXPECT_EQ(c->verdict.get(), Verdict::Deny);
}

}  // namespace
}  // namespace quilo::winlogon
