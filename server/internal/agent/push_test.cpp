// Push approval against the relay and its scripted phones on loopback.
#include <gtest/gtest.h>

#include <algorithm>

#include "agent/decision.h"
#include "agent/logon_test_fixture.h"
#include "core/strings.h"

namespace quilo::agent {
namespace {

using namespace std::chrono_literals;
using core::json::Value;

class Push : public test::LogonPeerTest {
 protected:
  Trace trace;
  Login login{"alice", "10.0.0.7", "windows-rdp", false, &trace};

  PushOutcome run() { return Authenticate(ctx, config, client, log.fn(), login); }
  static std::string errorText(const PushOutcome& o) { return o.error ? o.error->Message() : ""; }
  // Phones answer in any order: the error's lines, sorted, begin with the wanted lines.
  static void expectLines(const std::string& got, const std::string& want) {
    auto g = core::Split(got, '\n'), w = core::Split(want, '\n');
    std::sort(g.begin(), g.end());
    ASSERT_EQ(g.size(), w.size()) << got;
    for (size_t i = 0; i < g.size(); ++i) EXPECT_TRUE(g[i].starts_with(w[i])) << got;
  }
};

// The first phone approves after a while, the second never answers: the approval wins with
// the first phone's number, without waiting for the second.
TEST_F(Push, ApprovalAfterADelayWhileAnotherPhoneNeverAnswers) {
  Value slow = addPhone("alice", "Pixel", {{"action", "approve"}, {"delay", 0.5}});
  Value silent = addPhone("alice", "Galaxy", {{"action", "ignore"}});
  pair("alice", {slow, silent});
  auto start = core::Clock::now();
  PushOutcome o = run();
  auto took = core::Clock::now() - start;
  ASSERT_EQ(o.result, Result::Approved) << errorText(o);
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(o.number, shownNumber(slow));
  EXPECT_FALSE(o.error);
  EXPECT_EQ(trace.Method, "phone");
  EXPECT_EQ(trace.Device, "Pixel");
  EXPECT_EQ(trace.CertID, "");
  EXPECT_TRUE(log.has("login alice from 10.0.0.7 approved on \"Pixel\"")) << log.text();

  // Both requests carry the login as it was signed, with the whole wait as their TTL.
  for (const Value& link : {slow, silent}) {
    auto sent = requests("create_login", link);
    ASSERT_EQ(sent.size(), 1u);
    const Value& body = sent[0]["json"];
    EXPECT_EQ(body["user"], "alice");
    EXPECT_EQ(body["host"], "PC1");
    EXPECT_EQ(body["remote_addr"], "10.0.0.7");
    EXPECT_EQ(body["service"], "windows-rdp");
    EXPECT_EQ(body["ttl_seconds"], 30);
    EXPECT_FALSE(body.contains("number_match"));
    EXPECT_EQ(body["nonce"].get<std::string>().size(), 32u);
    EXPECT_EQ(requests("login_status", link).at(0)["query"], "wait=25");
  }
}

TEST_F(Push, DenialWinsAtOnce) {
  Value approving = addPhone("alice", "Pixel", {{"action", "approve"}, {"delay", 20}});
  Value denying = addPhone("alice", "Galaxy", {{"action", "deny"}, {"delay", 0.2}});
  pair("alice", {approving, denying});
  auto start = core::Clock::now();
  PushOutcome o = run();
  EXPECT_LT(core::Clock::now() - start, 10s);
  EXPECT_EQ(o.result, Result::Denied);
  EXPECT_FALSE(o.error);
  EXPECT_EQ(o.number, "");
  EXPECT_EQ(trace.Method, "phone");
  EXPECT_EQ(trace.Device, "Galaxy");
  EXPECT_EQ(trace.Reason, "отклонено на телефоне");
  EXPECT_TRUE(log.has("login alice from 10.0.0.7 denied on \"Galaxy\"")) << log.text();
}

// How the phones' outcomes combine when none approves or denies.
TEST_F(Push, OutcomesWithoutApprovalAndTheirPrecedence) {
  const Value expire = {{"action", "expire"}};
  struct Phone {
    Value script;
    Value fault;  // on this phone's requests, or null
  };
  const Value created403 = {{"endpoint", "create_login"}, {"status", 403}, {"error", "forbidden"}};
  const Value created502 = {{"endpoint", "create_login"}, {"status", 502}};
  struct Case {
    const char* name;
    Phone a, b;
    Result want;
    std::string errors;  // with "A" and "B" for the phone names
  } cases[] = {
      {"bad signature beats timed out",
       {{{"action", "bad_signature"}}, nullptr},
       {expire, nullptr},
       Result::Failed,
       "A: signature: "},
      {"timed out beats unreachable",
       {expire, nullptr},
       {nullptr, created502},
       Result::TimedOut,
       "B: relay: 502 "},
      {"refused and unreachable",
       {nullptr, created403},
       {nullptr, created502},
       Result::RelayUnreachable,
       "A: relay: 403 forbidden\nB: relay: 502 "},
      {"refused twice",
       {nullptr, created403},
       {nullptr, created403},
       Result::Failed,
       "A: relay: 403 forbidden\nB: relay: 403 forbidden"},
      {"status refused and unknown status",
       {nullptr, {{"endpoint", "login_status"}, {"status", 404}, {"error", "not found"}}},
       {nullptr,
        {{"endpoint", "login_status"},
         {"status", 200},
         {"body", "{\"status\": \"weird\"}"},
         {"content_type", "application/json"}}},
       Result::Failed,
       "A: relay: 404 not found\nB: unexpected status \"weird\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    std::vector<Value> links;
    for (const Phone* p : {&c.a, &c.b}) {
      Value link = addPhone("alice", p == &c.a ? "A" : "B", p->script);
      if (!p->fault.is_null()) fault(link, p->fault);
      links.push_back(link);
    }
    pair("alice", links);
    PushOutcome o = run();
    EXPECT_EQ(o.result, c.want) << String(o.result);
    expectLines(errorText(o), c.errors);
  }
}

TEST_F(Push, BadSignatureIsASecurityEvent) {
  Value forged = addPhone("alice", "Pixel", {{"action", "bad_signature"}});
  pair("alice", {forged});
  PushOutcome o = run();
  EXPECT_EQ(o.result, Result::Failed);
  EXPECT_EQ(o.number, "");
  auto security = log.starting(
      "SECURITY: relay reported approval with bad signature for alice on "
      "\"Pixel\": signature: ");
  EXPECT_EQ(security.size(), 1u) << log.text();
  EXPECT_EQ(trace.Method, "");  // no phone decided
}

TEST_F(Push, UnreachableRelay) {
  pair("alice", {addPhone("alice", "A"), addPhone("alice", "B")});
  client = NewClient("http://127.0.0.1:1");  // nothing listens there
  PushOutcome o = run();
  EXPECT_EQ(o.result, Result::RelayUnreachable);
  expectLines(errorText(o), "A: Post \"http://127.0.0.1:1/v1/requests\": \nB: Post ");
}

// A relay failing with a server error is retried after a pause of one second.
TEST_F(Push, ServerErrorsAreRetried) {
  Value phone = addPhone("alice", "Pixel");
  fault(phone, {{"endpoint", "login_status"}, {"status", 502}, {"count", 1}});
  pair("alice", {phone});
  auto start = core::Clock::now();
  PushOutcome o = run();
  EXPECT_EQ(o.result, Result::Approved) << errorText(o);
  EXPECT_GE(core::Clock::now() - start, 1s);
  EXPECT_EQ(log.starting("relay error, retrying: relay: 502 ").size(), 1u) << log.text();
  EXPECT_EQ(requests("login_status", phone).size(), 2u);
}

// The wait ends at the deadline even while the relay holds the poll or keeps failing: the
// result is "timed out".
TEST_F(Push, TheDeadlineEndsEveryWait) {
  config.TimeoutSeconds = 1;
  Value held = addPhone("alice", "Held", {{"action", "ignore"}});
  fault(held, {{"endpoint", "login_status"}, {"delay", 5}});
  Value failing = addPhone("alice", "Failing");
  fault(failing, {{"endpoint", "login_status"}, {"status", 500}, {"error", "down"}});
  pair("alice", {held, failing});
  auto start = core::Clock::now();
  PushOutcome o = run();
  auto took = core::Clock::now() - start;
  EXPECT_EQ(o.result, Result::TimedOut);
  EXPECT_FALSE(o.error) << errorText(o);
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(requests("create_login", held).at(0)["json"]["ttl_seconds"], 1);
  EXPECT_FALSE(log.starting("relay error, retrying: relay: 500 down").empty());
}

// The configured wait, whatever its size, is the requests' TTL and the push's deadline: a
// wait too long for the clock is waited for, not over at once.
TEST_F(Push, ConfiguredWaitAtItsExtremes) {
  struct Case {
    int64_t timeout, ttl;
  } cases[] = {{0, 60}, {10'000'000'000, 10'000'000'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    config.TimeoutSeconds = c.timeout;
    Value phone = addPhone("alice", "Pixel", {{"action", "deny"}, {"delay", 0.2}});
    pair("alice", {phone});
    PushOutcome o = run();
    EXPECT_EQ(o.result, Result::Denied) << errorText(o);
    EXPECT_EQ(requests("create_login", phone).at(0)["json"]["ttl_seconds"], c.ttl);
  }
}

TEST_F(Push, NoPhonesAndUnreadablePairings) {
  PushOutcome none = run();
  EXPECT_EQ(none.result, Result::NotEnrolled);
  EXPECT_FALSE(none.error);

  ASSERT_TRUE(core::mkdirAll(config.StateDir));
  testing::WriteFile(core::ToPath(config.userPath("alice").value()), "{broken");
  PushOutcome broken = run();
  EXPECT_EQ(broken.result, Result::Failed);
  EXPECT_TRUE(broken.error);
  EXPECT_TRUE(peer.control("GET", "requests?endpoint=create_login")["requests"].empty());
}

TEST(PushResult, TextsAndOfflineFallback) {
  struct {
    Result r;
    const char* text;
    bool offline;
  } cases[] = {
      {Result::Approved, "approved", false}, {Result::Denied, "denied", false},
      {Result::TimedOut, "timed out", true}, {Result::NotEnrolled, "not enrolled", false},
      {Result::Failed, "failed", false},     {Result::RelayUnreachable, "relay unreachable", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(String(c.r), c.text);
    EXPECT_EQ(NeedsOffline(c.r), c.offline) << c.text;
  }
}

}  // namespace
}  // namespace quilo::agent
