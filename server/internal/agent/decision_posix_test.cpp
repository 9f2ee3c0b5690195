// The logon decision of a portal-managed machine and its journal, against the portal peer
// (which is also the relay of its certified phones).
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/bundle.h"
#include "agent/decision.h"
#include "agent/decision_rules.h"
#include "agent/journal.h"
#include "agent/logon_test_fixture.h"
#include "agent/portal_test_fixture.h"
#include "core/strings.h"

namespace quilo::agent {
namespace {

using core::json::Value;
using Conv = test::ScriptedConversation;

// Joins the machine to the portal before each test. Tests set up users and phones through the
// peer, fetch the resulting policy with synced(), and decide a logon with run(); log and trace
// then show which way the decision went.
class PortalDecision : public PortalPeerTest {
 protected:
  test::LogLines log;
  Trace trace;
  // HandleAuth copies the Login, but the copy still points to the fixture's trace, so tests can
  // read the outcome there. The false for NumberMatch has no effect, as the decision replaces it.
  Login console{"alice", "console", "windows", false, &trace};
  // Taken when the fixture is built; the sync uses it, and the event time is later compared with
  // it.
  int64_t now = timeNow({});

  void SetUp() override { joinPortal(); }

  Value addUser(const std::string& unixUser, Value policy) {
    return peer.control("POST", "portal/users", Value{{"unix_user", unixUser}, {"policy", policy}});
  }
  // Takes extra by value because the user's name is added to it before it is sent.
  Value addDevice(const std::string& unixUser, Value extra = Value::object()) {
    extra["unix_user"] = unixUser;
    return peer.control("POST", "portal/devices", extra);
  }
  // A fresh record with the newest bundle, as a logon sees it.
  Config synced() {
    Config c = load();
    // EXPECT and not ASSERT: ASSERT returns without a value and does not compile in a function
    // that returns a Config.
    EXPECT_TRUE(Sync(ctx, c, "0.3.0", now, where).has_value());
    return load();
  }
  // The client is a temporary that lasts until HandleAuth returns, which is enough because
  // Authenticate leaves no task running. No clock is passed, so the system clock applies.
  Verdict run(Config& c, Conversation& conv) {
    return HandleAuth(ctx, c, NewClient(c.RelayURL), conv, log.fn(), console);
  }
  // Finds the logon request the peer received for this phone. Null means the phone was never
  // asked, which tells a logon without push from an approved one.
  Value created(const Value& device) {
    const Value all = peer.control("GET", "requests?endpoint=create_login");
    for (const auto& r : all["requests"])
      if (r["link_id"] == device["link_id"]) return r;
    return nullptr;
  }
};

// A group with the phone switched off lets its users in on the password, unless its logon
// mode requires the phone.
TEST_F(PortalDecision, PhoneSwitchedOffForTheGroup) {
  addUser("alice", Value{{"offline", true}});
  Value device = addDevice("alice", Value{{"device_name", "Pixel"}});
  struct Case {
    const char* loginMode;
    std::string method;
  } cases[] = {{"", "first-factor"}, {"password+phone", "first-factor"}, {"phone-only", "phone"}};
  // "phone-only" comes last because created() searches the peer's whole list of requests, where a
  // push from an earlier round could still be found.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loginMode);
    // Cleared so that values from the round before cannot satisfy the checks of this one.
    trace = {};
    // "never" keeps the "phone-only" round free of prompts, for which this conversation has no
    // answers.
    Value policy{{"offline", true}, {"no_phone", true}, {"number_matching", "never"}};
    // An empty mode leaves the key out, which covers a policy that names no logon mode.
    if (*c.loginMode) policy["login_mode"] = c.loginMode;
    peer.control("POST", "portal/users/u-1", Value{{"policy", policy}});
    Config cfg = synced();
    Conv conv;
    EXPECT_EQ(run(cfg, conv), Verdict::Allow) << log.text();
    EXPECT_EQ(trace.Method, c.method);
    if (c.method == "first-factor") {
      EXPECT_EQ(trace.Reason, "телефон выключен в группе");
      EXPECT_TRUE(
          log.has("user=alice rhost=console: phone is off for this server group, first "
                  "factor only"));
      // The decision returned before it looked up any device, so the peer saw no request.
      EXPECT_TRUE(created(device).is_null());
    } else {
      EXPECT_EQ(trace.CertID, device["cert_id"]);
      EXPECT_FALSE(created(device).is_null());
    }
  }
}

// A certified phone approves and the number is typed: the trace names its certificate, and
// the journal reaches the portal at once.
TEST_F(PortalDecision, CertifiedPhoneAndImmediateJournal) {
  // The policy sets no number matching, so the default asks for the number. The 7 seconds come
  // back below as the request's ttl_seconds.
  addUser("alice", Value{{"offline", true}, {"timeout_seconds", 7}});
  Value device = addDevice("alice", Value{{"device_name", "Pixel"}});
  Config cfg = synced();
  // The answer is fetched from the peer when the prompt appears, and the request waits for the
  // number to arrive. This works because the push runs beside the prompt; if it started after the
  // answer, there would be no number to fetch.
  Conv conv({Conv::Then([&](std::string_view) {
    return peer
        .control("GET", "number?wait=10&link_id=" + device["link_id"].get<std::string>())["number"]
        .get<std::string>();
  })});
  // ASSERT, because the trace and the journal entry mean little if the logon was not allowed.
  ASSERT_EQ(run(cfg, conv), Verdict::Allow) << log.text();
  EXPECT_EQ(trace.Method, "number");
  EXPECT_EQ(trace.Device, "Pixel");
  EXPECT_EQ(trace.CertID, device["cert_id"]);
  EXPECT_EQ(created(device)["json"]["ttl_seconds"], 7);  // the policy's timeout

  ReportLogin(cfg, "alice", "console", "windows", &trace, Verdict::Allow, log.fn());
  Value events = peer.control("GET", "portal/events")["events"];
  ASSERT_EQ(events.size(), 1u) << log.text();
  EXPECT_EQ(events[0]["user"], "alice");
  EXPECT_EQ(events[0]["remote_addr"], "console");
  EXPECT_EQ(events[0]["service"], "windows");
  EXPECT_EQ(events[0]["result"], "allow");
  EXPECT_EQ(events[0]["method"], "number");
  EXPECT_EQ(events[0]["device"], "Pixel");
  EXPECT_EQ(events[0]["cert_id"], device["cert_id"]);
  // ReportLogin sets no id, so this one is added when the event is recorded or sent.
  EXPECT_EQ(events[0]["id"].get<std::string>().size(), 16u);
  // The event takes its time from the system clock in ReportLogin, some moments after now was
  // read; a minute leaves room for a slow run.
  EXPECT_LE(std::abs(events[0]["time"].get<int64_t>() - now), 60);
  // The file remains after the upload but is empty, so the event is not sent twice.
  EXPECT_EQ(testing::ReadFile(core::ToPath(cfg.eventsPath())), "");
}

// The relay cannot reach the phone: the policy's offline setting decides, and a certified
// phone's code opens the logon.
TEST_F(PortalDecision, OfflineCodeOfACertifiedPhone) {
  for (bool offline : {true, false}) {
    SCOPED_TRACE(offline);
    trace = {};
    // The fixture's log spans both rounds; without this, lines of the first could satisfy the
    // check in the second.
    log.clear();
    addUser("alice", Value{{"offline", offline}, {"number_matching", "never"}});
    Value device = addDevice("alice", Value{{"device_name", "Pixel"}});
    // The peer answers this phone's logon request with 502, so the push ends as "relay
    // unreachable" and the decision goes to the offline policy.
    peer.control(
        "POST", "faults",
        Value{{"endpoint", "create_login"}, {"link_id", device["link_id"]}, {"status", 502}});
    Config cfg = synced();
    // The code is computed from the challenge shown in the prompt, so it cannot be prepared in
    // advance. With number matching off, the offline prompt is the first one the user sees.
    Conv conv({Conv::Then([&](std::string_view prompt) {
      return peer
          .control("POST", "links/" + device["link_id"].get<std::string>() + "/offline_code",
                   Value{{"challenge", test::challengeOf(prompt)}})["code"]
          .get<std::string>();
    })});
    if (offline) {
      EXPECT_EQ(run(cfg, conv), Verdict::Allow) << log.text();
      EXPECT_EQ(trace.Method, "offline");
      EXPECT_EQ(trace.CertID, device["cert_id"]);
    } else {
      EXPECT_EQ(run(cfg, conv), Verdict::Deny);
      // Under "deny" the offline logon is not started, so the scripted answer goes unused.
      EXPECT_TRUE(conv.prompts().empty());
      EXPECT_TRUE(log.has("user=alice rhost=console: relay unreachable, offline policy \"deny\""))
          << log.text();
    }
    // Removes alice so that the next round can add her again with the other offline setting.
    peer.control("DELETE", "portal/users/u-1");
  }
}

// Every verdict becomes one journal event; without the portal in reach the events wait for
// the next upload, and a machine without portal keeps no journal.
TEST_F(PortalDecision, JournalOfEachOutcome) {
  Config cfg = load();
  // Makes ReportLogin stop after recording, so the three events stay in the local file and no
  // upload error is logged.
  cfg.portalOffline = true;  // the refresh before the logon failed
  const Trace phone{"phone", "Pixel", "cert-1", "отклонено на телефоне"};
  const Trace unpaired{"unpaired", "", "", "нет телефона — решает пароль"};
  ReportLogin(cfg, "alice", "10.0.0.7", "windows-rdp", &phone, Verdict::Deny, log.fn());
  ReportLogin(cfg, "bob", "console", "windows-unlock", &unpaired, Verdict::Password, log.fn());
  ReportLogin(cfg, "carol", "console", "windows", nullptr, Verdict::Allow, log.fn());
  EXPECT_TRUE(log.lines().empty()) << log.text();
  EXPECT_TRUE(peer.control("GET", "portal/events")["events"].empty());

  std::vector<LoginEvent> events;
  // The journal holds one JSON object per line; the empty piece after the last line break is
  // skipped.
  for (const auto& line : core::Split(testing::ReadFile(core::ToPath(cfg.eventsPath())), '\n'))
    if (!line.empty()) events.push_back(core::json::Decode<LoginEvent>(line).value());
  ASSERT_EQ(events.size(), 3u);
  // Leaves out the time and the id, which differ from run to run.
  auto shape = [](const LoginEvent& e) {
    return std::vector<std::string>{e.User,   e.RemoteAddr, e.Service, e.Result,
                                    e.Method, e.Device,     e.CertID,  e.Reason};
  };
  EXPECT_EQ(shape(events[0]),
            (std::vector<std::string>{"alice", "10.0.0.7", "windows-rdp", "deny", "phone", "Pixel",
                                      "cert-1", "отклонено на телефоне"}));
  EXPECT_EQ(shape(events[1]),
            (std::vector<std::string>{"bob", "console", "windows-unlock", "password", "unpaired",
                                      "", "", "нет телефона — решает пароль"}));
  // A null trace still gives an event, with method, device, certificate and reason empty.
  EXPECT_EQ(shape(events[2]),
            (std::vector<std::string>{"carol", "console", "windows", "allow", "", "", "", ""}));

  // A default Config has no portal, so ReportLogin returns at once and does not even create the
  // runtime folder.
  Config standalone;
  standalone.RuntimeDir = dir.Join("standalone");
  ReportLogin(standalone, "alice", "console", "windows", &phone, Verdict::Allow, log.fn());
  EXPECT_FALSE(std::filesystem::exists(core::ToPath(standalone.RuntimeDir)));
}

}  // namespace
}  // namespace quilo::agent
