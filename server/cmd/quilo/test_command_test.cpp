// quilo test through the real program against the relay peer and its scripted phones.
#include <gtest/gtest.h>

#include <regex>

#include "agent/config.h"
#include "core/files.h"
#include "core/json.h"
#include "testing/peer.h"
#include "testing/testing.h"

namespace quilo::cmd {
namespace {

using core::json::Value;

class TestCommand : public ::testing::Test {
 protected:
  // Declared first because the members below build their paths from it; members are initialised in
  // this order and destroyed in reverse.
  testing::TempDir dir;
  testing::ScopedEnv programData{"ProgramData", std::nullopt};
  testing::ScopedEnv sysroot{"QUILO_SYSROOT", dir.Join("sys")};
  testing::Peer peer{"relay"};
  std::string configPath = dir.Join("config.json");

  // A configuration pointing at the peer, and the user's pairing file with these phones.
  void setUp(int64_t timeout, const std::string& user, const std::vector<Value>& phones) {
    // No state_dir is given, so the program has to find the pairing files in the users folder
    // beside the configuration.
    Value config{{"relay_url", peer.url()}, {"server_name", "PC1"}};
    // A timeout of 0 leaves the key out and so tests the default of one minute, printed as 1m0s.
    if (timeout) config["timeout_seconds"] = timeout;
    testing::WriteFile(core::ToPath(configPath), core::json::Dump(config));
    Value devices = Value::array();
    // Just the enrollment part of the peer's answer belongs in the file; the rest, such as
    // link_id, serves the test itself.
    for (const auto& p : phones) devices.push_back(p["enrollment"]);
    ASSERT_TRUE(core::mkdirAll(dir.Join("users")));
    testing::WriteFile(core::ToPath(dir.Join("users/" + user + ".json")),
                       core::json::Dump(Value{{"user", user}, {"devices", devices}}));
  }
  // The script decides how this phone answers a logon request. It has to be created before setUp,
  // which copies its enrollment.
  Value phone(const std::string& user, Value script) {
    return peer.control("POST", "links",
                        Value{{"user", user}, {"device_name", "Pixel"}, {"script", script}});
  }
  testing::Ran quilo(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-config", configPath, "test"};
    all.insert(all.end(), args.begin(), args.end());
    return testing::RunProgram(testing::BinPath("quilo"), all);
  }
};

TEST_F(TestCommand, ApprovalOnThePhone) {
  Value p = phone("alice", Value{{"action", "approve"}});
  setUp(30, "alice", {p});
  auto r = quilo({"alice"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Запрос отправлен, подтвердите на телефоне (ждём 30s)…\nРезультат: approved\n");
  // The log line carries the local date and time in front.
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} login alice from quilo test "
                        "approved on \"Pixel\"\n")))
      << r.err;
  // One phone means one request. The relay is told the fixed origin "quilo test" in place of a
  // remote address, and no number to match is asked for.
  const Value sent = peer.control("GET", "requests?endpoint=create_login");
  ASSERT_EQ(sent["requests"].size(), 1u);
  const Value& body = sent["requests"][0]["json"];
  EXPECT_EQ(body["user"], "alice");
  EXPECT_EQ(body["remote_addr"], "quilo test");
  EXPECT_EQ(body["service"], "test");
  EXPECT_EQ(body["host"], "PC1");
  EXPECT_FALSE(body.contains("number_match"));
}

TEST_F(TestCommand, EveryOtherResultExitsWithOne) {
  // A null fault means an undisturbed relay. The expected text is the complete standard output, so
  // an unexpected error line would fail the case too.
  struct Case {
    const char* name;
    // 10'000'000'000 seconds are 2777777 hours with 2800 seconds left, hence 46m40s. In
    // nanoseconds that is 1e19, more than a signed 64-bit count can hold.
    int64_t timeout;
    Value script;
    Value fault;
    std::string out;
  } cases[] = {
      {"denied", 0, Value{{"action", "deny"}}, nullptr,
       "Запрос отправлен, подтвердите на телефоне (ждём 1m0s)…\nРезультат: denied\n"},
      {"denied within a wait of centuries", 10'000'000'000, Value{{"action", "deny"}}, nullptr,
       "Запрос отправлен, подтвердите на телефоне (ждём 2777777h46m40s)…\nРезультат: denied\n"},
      {"refused by the relay", 0, Value{{"action", "approve"}},
       Value{{"endpoint", "create_login"}, {"status", 403}, {"error", "forbidden"}},
       "Запрос отправлен, подтвердите на телефоне (ждём 1m0s)…\nРезультат: failed\nОшибки: "
       "Pixel: relay: 403 forbidden\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value p = phone("alice", c.script);
    if (!c.fault.is_null()) {
      Value rule = c.fault;
      // Binding the rule to the phone just created keeps it from touching other links on the same
      // peer.
      rule["link_id"] = p["link_id"];
      peer.control("POST", "faults", rule);
    }
    // The pairing file is rewritten in each round, so phones from earlier cases remain on the peer
    // but receive no request.
    setUp(c.timeout, "alice", {p});
    auto r = quilo({"alice"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, c.out);
  }

  // A pairing file with an empty device list counts as not enrolled. The line about the request
  // still comes first, since it is printed before the phones are looked up.
  setUp(45, "bob", {});
  auto none = quilo({"bob"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out,
            "Запрос отправлен, подтвердите на телефоне (ждём 45s)…\nРезультат: not enrolled\n");
}

TEST_F(TestCommand, UsageNeedsExactlyOneUser) {
  setUp(0, "alice", {});
  // The vector types are spelled out because a range-for can't deduce a type from nested braces
  // alone.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"alice", "bob"}}) {
    auto r = quilo(args);
    EXPECT_EQ(r.code, 1);
    // Empty output shows that the argument check comes before the message that a request was sent.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quilo: использование: quilo test <user>\n");
  }
}

}  // namespace
}  // namespace quilo::cmd
