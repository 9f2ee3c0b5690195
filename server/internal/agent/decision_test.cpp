// The logon decision of a standalone machine against the relay and its scripted phones.
#include "agent/decision.h"

#include <gtest/gtest.h>

#include "agent/decision_rules.h"
#include "agent/logon_test_fixture.h"

namespace quilo::agent {
namespace {

using namespace std::chrono_literals;
using core::json::Value;
using Conv = test::ScriptedConversation;

// Prompts are compared as whole strings, so a change of wording in the decision must be repeated
// here. This one asks for the number the phone will show and offers an empty answer as the way to
// the emergency logon.
constexpr const char* kNumberPrompt =
    "Подтвердите вход в Quilo ID на телефоне и введите число, которое он покажет.\nНет связи у "
    "телефона — оставьте поле пустым: будет аварийный вход.";
constexpr const char* kNumberAgain = "Введите число, которое показал телефон: ";

// Runs HandleAuth with the config, client and log of the base fixture and reads the outcome from
// the verdict, the trace, the log and the guard file. The console login points at the trace
// member, so a test resets the trace by assigning to it, never by replacing the object. Guard
// counts stay on disk between runs of one test, so a looping test has to clear or rewrite them, or
// expect them.
class Decision : public test::LogonPeerTest {
 protected:
  Trace trace;
  Login console{"alice", "console", "windows", false, &trace};

  Verdict run(Conversation& conv, Login login) {
    return HandleAuth(ctx, config, client, conv, log.fn(), login);
  }
  Verdict run(Conversation& conv) { return run(conv, console); }

  // The number the phone shows once it has approved (the phone's first request); edit
  // changes what is typed.
  Conv::Step number(const Value& phone, std::function<std::string(std::string)> edit = {}) {
    // The number exists only once the phone has approved, so it is looked up when the prompt is
    // answered. Phone and edit are captured by value because the step runs after this method has
    // returned.
    return Conv::Then([this, phone, edit](std::string_view) {
      std::string n = shownNumber(phone);
      return edit ? edit(n) : n;
    });
  }
  // Differs from any input: "00" becomes "01" and everything else, such as "42", becomes "00".
  static std::string wrong(std::string n) { return n == "00" ? "01" : "00"; }
  // Counts the stored entries without applying a time window; a key that is absent, as after a
  // logon that recorded no failure, gives 0.
  size_t failures(const std::string& key) {
    auto g = guardFile();
    return g.contains("fail-ip:" + key) ? g.at("fail-ip:" + key).size() : 0;
  }
};

// Each case ends at the first real number: a wrong one denies at once, with no second try, while
// an empty answer only leads to another prompt.
TEST_F(Decision, NumberMatching) {
  struct Case {
    const char* name;
    bool emptyFirst;
    std::function<std::string(std::string)> edit;
    Verdict want;
  } cases[] = {
      {"typed as shown", false, nullptr, Verdict::Allow},
      {"with a hyphen and blanks", false,
       [](std::string n) { return " " + n.substr(0, 1) + "- " + n.substr(1) + "\t"; },
       Verdict::Allow},
      {"wrong", false, wrong, Verdict::Deny},
      {"empty, then as shown", true, nullptr, Verdict::Allow},
      {"empty, then wrong", true, wrong, Verdict::Deny},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace = {};
    log.clear();
    // Drops the guard file of the previous case. Otherwise the second wrong number would find the
    // failure of the first, and the expected count of 1 would be 2.
    std::filesystem::remove_all(core::ToPath(config.RuntimeDir));
    Value phone = addPhone("alice", "Pixel");
    pair("alice", {phone});
    std::vector<Conv::Step> steps;
    // An empty answer asks for the emergency logon, but this phone can be reached and approves, so
    // the decision asks for the number again instead of going offline.
    if (c.emptyFirst) steps.push_back(Conv::Say(""));
    steps.push_back(number(phone, c.edit));
    Conv conv(steps);
    EXPECT_EQ(run(conv), c.want) << log.text();

    std::vector<std::string> prompts{kNumberPrompt};
    if (c.emptyFirst) prompts.push_back(kNumberAgain);
    EXPECT_EQ(conv.prompts(), prompts);
    EXPECT_EQ(requests("create_login", phone).at(0)["json"]["number_match"], true);
    EXPECT_EQ(trace.Device, "Pixel");
    if (c.want == Verdict::Allow) {
      EXPECT_EQ(trace.Method, "number");
      EXPECT_EQ(trace.Reason, "");
      EXPECT_TRUE(conv.infos().empty());
      EXPECT_TRUE(log.has("login alice from console: number matched")) << log.text();
      EXPECT_EQ(failures("alice console"), 0u);
    } else {
      // The phone did approve, so the trace names it as the method although the verdict is a
      // denial; "number" is kept for a number that matched.
      EXPECT_EQ(trace.Method, "phone");
      EXPECT_EQ(trace.Reason, "неверное число");
      EXPECT_EQ(conv.infos(), std::vector<std::string>{"Неверное число. Вход запрещён."});
      EXPECT_TRUE(
          log.has("SECURITY: login alice from console approved on the phone but a wrong "
                  "number was entered — someone else may be trying to log in"));
      EXPECT_EQ(failures("alice console"), 1u);
    }
  }
}

// With number_matching "ssh" only Remote Desktop logons type the number.
TEST_F(Decision, NumberMatchingBySession) {
  config.NumberMatching = "ssh";
  Value phone = addPhone("alice", "Pixel");
  pair("alice", {phone});
  Conv atConsole;
  EXPECT_EQ(run(atConsole), Verdict::Allow);
  EXPECT_TRUE(atConsole.prompts().empty());
  EXPECT_EQ(trace.Method, "phone");
  // Without number matching the field is left out of the request altogether, not sent as false.
  EXPECT_FALSE(requests("create_login", phone).at(0)["json"].contains("number_match"));

  Value another = addPhone("alice", "Galaxy");  // whose newest number is this logon's
  pair("alice", {another});
  Conv remote({number(another)});
  EXPECT_EQ(run(remote, Login{"alice", "10.0.0.7", "windows-rdp", false, &trace}), Verdict::Allow);
  EXPECT_EQ(remote.prompts(), std::vector<std::string>{kNumberPrompt});
  EXPECT_EQ(trace.Method, "number");
}

// Only "never", "ssh" and "sudo" relax the rule for these services. An empty or unknown value,
// here "rdp-only", demands the number everywhere, so a misspelt setting ends on the strict side.
TEST(DecisionRules, WantNumberMatch) {
  struct Case {
    const char* policy;
    bool console, rdp, unlock;
  } cases[] = {{"", true, true, true},        {"auto", true, true, true},
               {"always", true, true, true},  {"never", false, false, false},
               {"ssh", false, true, false},   {"sudo", false, false, false},
               {"rdp-only", true, true, true}};
  for (const auto& c : cases) {
    Config cfg;
    cfg.NumberMatching = c.policy;
    EXPECT_EQ(wantNumberMatch(cfg, "windows"), c.console) << c.policy;
    EXPECT_EQ(wantNumberMatch(cfg, "windows-rdp"), c.rdp) << c.policy;
    EXPECT_EQ(wantNumberMatch(cfg, "windows-unlock"), c.unlock) << c.policy;
  }
}

// Foreign characters are replaced one for one, not removed: "42a" gives "42x", which cannot equal
// "42". The Arabic digit two takes two bytes in UTF-8 yet gives a single x, so the text is read by
// character, not by byte. No-break spaces are trimmed like ordinary ones.
TEST(DecisionRules, DigitsOnlyAndGuardKey) {
  struct {
    const char* typed;
    const char* want;
  } typed[] = {{" 42\n", "42"},
               {"4-2", "42"},
               {"4 2", "42"},
               {"4٢", "4x"},
               {"42a", "42x"},
               {"", ""},
               {"\u00a04 2\u00a0", "42"}};
  for (const auto& c : typed) EXPECT_EQ(digitsOnly(c.typed), c.want) << c.typed;

  // A console key holds the user, so one user's failures at the keyboard do not block another. A
  // remote key is the address alone, so failures for different users from one address add up.
  struct {
    Login login;
    const char* key;
  } keys[] = {{{"alice", "console", "windows"}, "alice console"},
              {{"bob", "console", "windows-unlock"}, "bob console"},
              {{"alice", "10.0.0.7", "windows-rdp"}, "10.0.0.7"},
              {{"bob", "rdp", "windows-rdp"}, "rdp"}};
  for (const auto& c : keys) EXPECT_EQ(guardKey(c.login), c.key);
}

// No phone answered in time or the relay is down: the offline policy decides.
TEST_F(Decision, UnreachedPhones) {
  // An empty offline policy must act as "challenge". Three wrong codes belong to one logon and
  // therefore count as one failure of the address, not three. rightCode has no effect in the
  // "password" and "deny" cases, where no code is asked for.
  struct Case {
    const char* name;
    std::string offline;
    bool timeout;  // the phone never answers (else the relay cannot be reached)
    bool rightCode;
    Verdict want;
    size_t failures;
  } cases[] = {
      {"challenge, right code", "", false, true, Verdict::Allow, 0},
      {"challenge, three wrong codes", "challenge", false, false, Verdict::Deny, 1},
      {"challenge after a timeout", "", true, true, Verdict::Allow, 0},
      {"password", "password", false, false, Verdict::Password, 0},
      {"deny", "deny", false, false, Verdict::Deny, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace = {};
    log.clear();
    std::filesystem::remove_all(core::ToPath(config.RuntimeDir));
    config.Offline = c.offline;
    // One second keeps the wait for the silent phone short. The unreachable relay fails by itself,
    // so its case can keep the longer limit.
    config.TimeoutSeconds = c.timeout ? 1 : 30;
    // The client is built anew for each case because the relay address is given to it at creation.
    client = NewClient(c.timeout ? peer.url() : "http://127.0.0.1:1");
    Value phone = addPhone("alice", "Pixel", Value{{"action", "ignore"}});
    pair("alice", {phone});
    auto code = Conv::Then([&, phone](std::string_view prompt) {
      std::string right = offlineCode(phone, test::challengeOf(prompt));
      // Drops the first digit and appends one that differs from it: "0123" becomes "1231" and
      // "777" becomes "770". The result could equal the right code only if all its digits were the
      // same, and the appended digit rules that out.
      return c.rightCode ? right : right.substr(1) + (right[0] == '0' ? "1" : "0");
    });
    // The blank answers the number prompt; the codes follow only under the challenge policy. A
    // right code is accepted at once and leaves the other two steps unused.
    Conv conv({Conv::Say(""), code, code, code});
    EXPECT_EQ(run(conv), c.want) << log.text();

    const std::string result = c.timeout ? "timed out" : "relay unreachable";
    std::string policy = c.offline.empty() ? "challenge" : c.offline;
    EXPECT_TRUE(
        log.has("user=alice rhost=console: " + result + ", offline policy \"" + policy + "\""))
        << log.text();
    EXPECT_EQ(trace.Reason, c.timeout ? "телефон не ответил" : "нет связи с relay");
    EXPECT_EQ(trace.Method, c.want == Verdict::Allow ? "offline" : "");
    EXPECT_EQ(failures("alice console"), c.failures);
    auto prompts = conv.prompts();
    if (policy == "challenge") {
      // An assertion that stops the test, since prompts[1] is read next.
      ASSERT_GE(prompts.size(), 2u);
      EXPECT_TRUE(prompts[1].starts_with(c.timeout ? "Телефон не ответил. Аварийный вход"
                                                   : "Нет связи с relay. Аварийный вход"))
          << prompts[1];
    } else {
      // Only the number prompt was shown: these policies decide without asking for a code.
      EXPECT_EQ(prompts.size(), 1u);
    }
  }
}

// The guard refuses the push: no request reaches the phone and nothing more is counted.
TEST_F(Decision, GuardRefusesThePush) {
  // The decision runs on the system clock here, so the prepared entries are dated from it too. One
  // minute old, they lie well inside both the ten and the fifteen minute window.
  const int64_t now = timeNow({});
  struct Case {
    const char* name;
    Login login;
    guard::Entries before;
    std::string reason;
  } cases[] = {
      {"ten pushes in ten minutes",
       {"alice", "console", "windows"},
       {{"push-user:alice", std::vector<int64_t>(10, now - 60)}},
       "too many login requests for alice: 10 in 10m0s"},
      {"five failures from the address",
       {"alice", "10.0.0.9", "windows-rdp"},
       {{"fail-ip:10.0.0.9", std::vector<int64_t>(5, now - 60)}},
       "address 10.0.0.9 is blocked: 5 failed logins in 15m0s"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace = {};
    Value phone = addPhone("alice", "Pixel");
    pair("alice", {phone});
    writeGuard(c.before);
    c.login.trace = &trace;
    Conv conv;
    EXPECT_EQ(run(conv, c.login), Verdict::Deny);
    EXPECT_EQ(conv.infos(),
              std::vector<std::string>{"Слишком много попыток входа. Попробуйте позже."});
    EXPECT_TRUE(conv.prompts().empty());
    EXPECT_TRUE(requests("create_login", phone).empty());
    // The file must be exactly as prepared: the refused logon adds neither a push nor a failure,
    // so repeated tries do not prolong the block.
    EXPECT_EQ(guardFile(), c.before);
    EXPECT_EQ(trace.Reason, "лимит попыток: " + c.reason);
    EXPECT_TRUE(log.has("SECURITY: login alice from " + c.login.RemoteAddr +
                        " refused without push: " + c.reason))
        << log.text();
  }
}

// A denial on the phone is a failure of the address; the fifth blocks it.
TEST_F(Decision, DenialCountsAgainstTheAddress) {
  config.NumberMatching = "never";
  const Login rdp{"alice", "10.0.0.9", "windows-rdp", false, &trace};
  // Four failures are one short of the limit, so the denial below is the fifth and must also write
  // the blocking line to the log.
  writeGuard({{"fail-ip:10.0.0.9", std::vector<int64_t>(4, timeNow({}) - 60)}});
  pair("alice", {addPhone("alice", "Pixel", Value{{"action", "deny"}})});
  Conv conv;
  EXPECT_EQ(run(conv, rdp), Verdict::Deny);
  EXPECT_EQ(conv.infos(), std::vector<std::string>{"Вход отклонён на телефоне."});
  EXPECT_EQ(trace.Reason, "отклонено на телефоне");
  EXPECT_TRUE(log.has("user=alice rhost=10.0.0.9: denied"));
  EXPECT_TRUE(log.has("SECURITY: 10.0.0.9 blocked for 15m0s after 5 failed logins")) << log.text();
  EXPECT_EQ(failures("10.0.0.9"), 5u);
}

// No phone is paired here, so unpaired_users alone decides. The guard file is not cleared between
// cases: the case that counts a failure has to stay last, or the zeros expected after it would no
// longer hold.
TEST_F(Decision, UsersWithoutPhone) {
  struct Case {
    std::string setting;
    Verdict want;
    std::string reason, logged;
    size_t failures;
  } cases[] = {
      {"allow", Verdict::Allow, "нет телефона, пропущен по настройке unpaired_users: allow",
       "user=alice has no paired phone, allowed by config", 0},
      {"password", Verdict::Password, "нет телефона — решает пароль",
       "user=alice service=windows has no paired phone, falling back to the next PAM module", 0},
      {"", Verdict::Deny, "нет телефона или доступа к серверу",
       "user=alice rhost=console has no paired phone, denied", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    config.UnpairedUsers = c.setting;
    // Stale values from an earlier decision: the run has to overwrite or empty every field, or an
    // old device and certificate would be reported for this logon.
    trace = {"phone", "Old", "cert", "old reason"};
    Conv conv;
    EXPECT_EQ(run(conv), c.want);
    EXPECT_EQ(trace.Method, "unpaired");
    EXPECT_EQ(trace.Device, "");
    EXPECT_EQ(trace.CertID, "");
    EXPECT_EQ(trace.Reason, c.reason);
    EXPECT_TRUE(log.has(c.logged)) << log.text();
    EXPECT_EQ(failures("alice console"), c.failures);
    EXPECT_TRUE(conv.shown().empty());
  }
}

TEST_F(Decision, UnusablePhonesOrGuardDeny) {
  pair("alice", {addPhone("alice", "Pixel")});
  // A plain file where the runtime folder belongs keeps the guard from creating its own file. The
  // logon must then be denied before any request is sent, since the push could not be counted.
  testing::WriteFile(core::ToPath(config.RuntimeDir), "not a folder");
  Conv noGuard;
  EXPECT_EQ(run(noGuard), Verdict::Deny);
  EXPECT_EQ(log.starting("guard: ").size(), 1u) << log.text();
  EXPECT_TRUE(peer.control("GET", "requests?endpoint=create_login")["requests"].empty());

  // The guard is still unusable, yet exactly one line is logged and it is about the user: the
  // damaged phone file ends the decision before the guard is asked.
  testing::WriteFile(core::ToPath(config.userPath("alice").value()), "{broken");
  log.clear();
  Conv noPhones;
  EXPECT_EQ(run(noPhones), Verdict::Deny);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("user=alice rhost=console: ")) << log.text();
}

// The user goes away while the phone is asked: the decision ends at once.
TEST_F(Decision, BrokenConversationCancelsThePush) {
  Value phone = addPhone("alice", "Pixel", Value{{"action", "ignore"}});
  pair("alice", {phone});
  // The break waits until the phone is polling, so it hits a push already under way and not the
  // time before it.
  Conv conv({Conv::Break([&] { waitForPoll(phone, false); })});
  auto start = core::Clock::now();
  EXPECT_EQ(run(conv), Verdict::Deny);
  EXPECT_LT(core::Clock::now() - start, 10s);  // the phone would be waited for 30 seconds
  EXPECT_TRUE(log.has("user=alice rhost=console: conversation: pipe closed")) << log.text();
  // A lost conversation denies the logon but is not held against the address.
  EXPECT_EQ(failures("alice console"), 0u);
}

TEST(DecisionVerdict, Texts) {
  EXPECT_EQ(String(Verdict::Allow), "allow");
  EXPECT_EQ(String(Verdict::Deny), "deny");
  EXPECT_EQ(String(Verdict::Password), "authinfo unavailable");
}

}  // namespace
}  // namespace quilo::agent
