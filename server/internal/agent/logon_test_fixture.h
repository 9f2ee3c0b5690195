// Test support for the logon path: a scripted conversation (records what was shown, answers
// prompts from a list, can break), a thread-safe log, a clock that tests can move, and a
// standalone machine whose users' phones live on the relay peer.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/config.h"
#include "agent/decision.h"
#include "agent/decision_rules.h"
#include "agent/guard.h"
#include "agent/relay.h"
#include "core/files.h"
#include "core/json.h"
#include "testing/peer.h"
#include "testing/testing.h"

namespace quilo::agent::test {

// The user at the logon screen: each prompt takes the next step of the script.
class ScriptedConversation : public Conversation {
 public:
  // One answer: a text, or a function of the prompt that computes it when asked (it may wait
  // or move the clock); a step of Break() fails the prompt like a closed connection.
  struct Step {
    std::function<core::Result<std::string>(std::string_view prompt)> answer;
  };
  static Step Say(std::string text) {
    return Step{[text](std::string_view) { return core::Result<std::string>(text); }};
  }
  static Step Then(std::function<std::string(std::string_view prompt)> fn) {
    return Step{[fn](std::string_view p) { return core::Result<std::string>(fn(p)); }};
  }
  static Step Break(std::function<void()> before = {}) {
    return Step{[before](std::string_view) -> core::Result<std::string> {
      if (before) before();
      return core::Fail("pipe closed");
    }};
  }

  explicit ScriptedConversation(std::vector<Step> steps = {}) : steps_(std::move(steps)) {}

  core::Result<> Info(std::string_view text) override {
    std::lock_guard lock(mu_);
    shown_.push_back("INFO " + std::string(text));
    return {};
  }
  core::Result<std::string> Prompt(std::string_view text) override {
    Step step;
    {
      std::lock_guard lock(mu_);
      shown_.push_back("PROMPT " + std::string(text));
      if (next_ >= steps_.size()) return core::Fail("no more answers");
      step = steps_[next_++];
    }
    return step.answer(text);
  }

  // Everything shown, in order: "INFO <text>" and "PROMPT <text>".
  std::vector<std::string> shown() const {
    std::lock_guard lock(mu_);
    return shown_;
  }
  std::vector<std::string> prompts() const { return only("PROMPT "); }
  std::vector<std::string> infos() const { return only("INFO "); }

 private:
  std::vector<std::string> only(std::string_view kind) const {
    std::vector<std::string> out;
    for (const auto& s : shown())
      if (s.starts_with(kind)) out.push_back(s.substr(kind.size()));
    return out;
  }
  mutable std::mutex mu_;
  std::vector<Step> steps_;
  size_t next_ = 0;
  std::vector<std::string> shown_;
};

// The log lines of a run, collected from any task.
class LogLines {
 public:
  Logf fn() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines that begin with prefix.
  std::vector<std::string> starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }
  bool has(std::string_view line) const {
    for (const auto& l : lines())
      if (l == line) return true;
    return false;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  std::string text() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A clock that stands still at the moment the test began, moved only by offset: a
// test that steps exactly to a limit must not see a real second tick past it.
struct TestClock {
  const int64_t base = timeNow({});
  std::atomic<int64_t> offset = 0;
  Now fn() {
    return [this] { return base + offset.load(); };
  }
};

// A standalone machine in a temporary folder whose relay is the peer.
class LogonPeerTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::Peer peer{"relay"};
  core::Context ctx = core::Context::Background();
  Config config = newConfig();
  Client client = NewClient(peer.url());
  LogLines log;

  Config newConfig() {
    Config c;
    c.RelayURL = peer.url();
    c.ServerName = "PC1";
    c.StateDir = dir.Join("users");
    c.RuntimeDir = dir.Join("state");
    c.TimeoutSeconds = 30;
    return c;
  }

  // Requests still waiting for a phone are answered now, so that no poll the test abandoned
  // stays held by the peer (under Wine one peer serves every test of the run).
  void TearDown() override {
    for (const std::string& id : links_) {
      const core::json::Value logins = peer.control("GET", "logins?link_id=" + id);
      for (const auto& l : logins["logins"])
        if (l["status"] == "pending")
          peer.control("POST", "logins/" + l["request_id"].get<std::string>() + "/answer",
                       core::json::Value{{"action", "expire"}});
    }
  }

  // A phone of the user on the peer with the given script ("approve" at once by default).
  core::json::Value addPhone(const std::string& user, const std::string& device,
                             core::json::Value script = nullptr, bool offline = true) {
    core::json::Value body{{"user", user}, {"device_name", device}, {"offline", offline}};
    if (!script.is_null()) body["script"] = script;
    core::json::Value link = peer.control("POST", "links", body);
    links_.push_back(link["link_id"]);
    return link;
  }
  // The pairing file of the user with these phones of the peer.
  void pair(const std::string& user, const std::vector<core::json::Value>& links) {
    UserFile f{user, {}};
    for (const auto& l : links) {
      Enrollment e;
      ASSERT_TRUE(core::json::DecodeInto(core::json::Dump(l["enrollment"]), e));
      f.Devices.push_back(e);
    }
    ASSERT_TRUE(config.SaveUser(f));
  }
  // A fault rule of the peer for one link only (other tests may share the peer).
  void fault(const core::json::Value& link, core::json::Value rule) {
    rule["link_id"] = link["link_id"];
    peer.control("POST", "faults", rule);
  }
  // The requests the peer recorded for an endpoint and link.
  std::vector<core::json::Value> requests(const std::string& endpoint,
                                          const core::json::Value& link) {
    std::vector<core::json::Value> out;
    const core::json::Value all = peer.control("GET", "requests?endpoint=" + endpoint);
    for (const auto& r : all["requests"])
      if (r["link_id"] == link["link_id"]) out.push_back(r);
    return out;
  }
  // Waits until the peer holds a status request of the link, or has ended it (status set).
  core::json::Value waitForPoll(const core::json::Value& link, bool ended) {
    for (int i = 0; i < 500; ++i) {
      auto polls = requests("login_status", link);
      if (!polls.empty() && polls.back()["status"].is_null() != ended) return polls.back();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no " << (ended ? "ended" : "held") << " status request of "
                  << link["link_id"];
    return nullptr;
  }
  // The number the phone showed for its newest approval.
  std::string shownNumber(const core::json::Value& link) {
    return peer.control("GET",
                        "number?wait=10&link_id=" + link["link_id"].get<std::string>())["number"];
  }
  // The phone's code for a challenge.
  std::string offlineCode(const core::json::Value& link, std::string_view challenge) {
    return peer.control("POST", "links/" + link["link_id"].get<std::string>() + "/offline_code",
                        core::json::Value{{"challenge", challenge}})["code"];
  }
  guard::Entries guardFile() {
    auto text = testing::ReadFile(core::ToPath(config.guardPath()));
    if (text.empty()) return {};
    return core::json::Decode<guard::Entries>(text).value();
  }
  void writeGuard(const guard::Entries& e) {
    ASSERT_TRUE(core::mkdirAll(config.RuntimeDir));
    testing::WriteFile(core::ToPath(config.guardPath()), core::json::Encode(e));
  }

 private:
  std::vector<std::string> links_;
};

// The challenge of an offline prompt ("... вызов ABCD-EFGH и ..." or "Вызов: ABCD-EFGH\n...").
inline std::string challengeOf(std::string_view prompt) {
  for (std::string_view marker : {"вызов ", "Вызов: "}) {
    auto at = prompt.find(marker);
    if (at != std::string_view::npos) return std::string(prompt.substr(at + marker.size(), 9));
  }
  return "";
}

}  // namespace quilo::agent::test
