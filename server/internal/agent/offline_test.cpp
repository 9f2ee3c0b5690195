// The offline logon with phones of the relay peer, which compute their codes on their own.
#include "agent/offline.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/logon_test_fixture.h"
#include "core/encoding.h"

namespace quilo::agent {
namespace {

using core::json::Value;
using test::ScriptedConversation;
using Conv = ScriptedConversation;

// Repeats the text from offline.cpp, where the constant is local to that file; a change there has
// to be made here too.
constexpr const char* kLockedNow =
    "Аварийный вход временно заблокирован: слишком много неверных кодов.";

// Runs OfflineLogin for one fixed user and address. Answers are scripted as steps that receive the
// prompt, so a code can be computed from the challenge the logon has just shown.
class Offline : public test::LogonPeerTest {
 protected:
  test::TestClock clock;
  Trace trace;
  // Holds a pointer to the trace member, so assigning a fresh value to trace resets what the next
  // run fills in.
  Login login{"alice", "10.0.0.7", "windows-rdp", false, &trace};

  Result run(Conversation& conv, Result reason = Result::TimedOut) {
    return OfflineLogin(config, login, conv, reason, log.fn(), clock.fn());
  }
  // An answer: the phone's code for the challenge of the prompt, changed by edit.
  Conv::Step codeOf(const Value& phone, std::function<std::string(std::string)> edit = {}) {
    // Phone and edit are captured by value because the step runs later, inside Prompt, when the
    // arguments of codeOf are gone.
    return Conv::Then([this, phone, edit](std::string_view prompt) {
      std::string code = offlineCode(phone, test::challengeOf(prompt));
      return edit ? edit(code) : code;
    });
  }
  // A code of the challenge that is not the phone's.
  Conv::Step wrongCode(const Value& phone) {
    return codeOf(phone, [](std::string c) {
      // Only the first digit changes, with 9 wrapping to 0: "12345678" becomes "22345678" and
      // "91234567" becomes "01234567". The result keeps eight digits and always differs from the
      // phone's code.
      c[0] = c[0] == '9' ? '0' : static_cast<char>(c[0] + 1);
      return c;
    });
  }
  // Times of the codes counted under a guard key. "offline:" with user and address counts one
  // address, "offline-user:" counts the user over all addresses. A missing key reads as an empty
  // list, so a count taken back looks like one never made.
  std::vector<int64_t> offlineEntries(const std::string& key) {
    auto g = guardFile();
    return g.contains(key) ? g.at(key) : std::vector<int64_t>{};
  }
};

TEST_F(Offline, RightCodeAsTypedInAnyForm) {
  struct Case {
    const char* name;
    std::function<std::string(std::string)> edit;
  } cases[] = {
      {"as shown", nullptr},
      {"in two groups", [](std::string c) { return c.substr(0, 4) + " " + c.substr(4); }},
      {"with a hyphen", [](std::string c) { return c.substr(0, 4) + "-" + c.substr(4); }},
  };
  // With the code "12345678" the rounds type "12345678", "1234 5678" and "1234-5678"; separators
  // must not matter.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace = {};
    log.clear();
    Value phone = addPhone("alice", "Pixel");
    pair("alice", {phone});
    Conv conv({codeOf(phone, c.edit)});
    ASSERT_EQ(run(conv), Result::Approved) << log.text();
    auto prompts = conv.prompts();
    ASSERT_EQ(prompts.size(), 1u);
    std::string challenge = test::challengeOf(prompts[0]);
    EXPECT_EQ(prompts[0],
              "Телефон не ответил. Аварийный вход: в Quilo ID откройте «Аварийный "
              "вход», введите вызов " +
                  challenge + " и код из приложения.");
    // Two groups of four characters and the hyphen between them make nine.
    EXPECT_EQ(challenge.size(), 9u);
    EXPECT_EQ(challenge[4], '-');
    EXPECT_TRUE(conv.infos().empty());
    EXPECT_EQ(trace.Method, "offline");
    EXPECT_EQ(trace.Device, "Pixel");
    // The trace copies CertID from the enrollment, and this phone has none.
    EXPECT_EQ(trace.CertID, "");
    EXPECT_TRUE(log.has("offline login for alice from 10.0.0.7: timed out, challenge issued"));
    EXPECT_TRUE(
        log.has("offline login alice from 10.0.0.7 approved with code from \"Pixel\" (link " +
                phone["link_id"].get<std::string>() + ")"))
        << log.text();
    // A right code is no wrong code: its count is taken back.
    EXPECT_TRUE(offlineEntries("offline:alice|10.0.0.7").empty());
    // One typed code is counted under both keys, so both have to be emptied.
    EXPECT_TRUE(offlineEntries("offline-user:alice").empty());
  }
}

// Three wrong codes, one of them with a letter in it: every one counts, the second and third
// prompts say so, and the logon is refused.
TEST_F(Offline, ThreeWrongCodes) {
  Value phone = addPhone("alice", "Pixel");
  pair("alice", {phone});
  // The first step replaces the eighth digit with the letter O, as in "1234567O". It must use up
  // an attempt like any other wrong code.
  Conv conv({codeOf(phone, [](std::string c) { return c.substr(0, 7) + "O"; }), wrongCode(phone),
             wrongCode(phone)});
  EXPECT_EQ(run(conv, Result::RelayUnreachable), Result::Denied);
  auto prompts = conv.prompts();
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_TRUE(prompts[0].starts_with("Нет связи с relay. Аварийный вход: ")) << prompts[0];
  std::string challenge = test::challengeOf(prompts[0]);
  // Attempts count from 1 and prompts from 0, hence k - 1. All three prompts must carry the
  // challenge of the first.
  for (int k = 2; k <= 3; ++k)
    EXPECT_EQ(prompts[k - 1], "Неверный код (попытка " + std::to_string(k) +
                                  " из 3). Вызов: " + challenge + "\nКод из приложения: ");
  auto wrong = log.starting("SECURITY: offline login alice from 10.0.0.7: wrong code");
  ASSERT_EQ(wrong.size(), 3u) << log.text();
  // The failure count already includes the code just typed, because counting comes before the
  // comparison.
  EXPECT_EQ(wrong[2],
            "SECURITY: offline login alice from 10.0.0.7: wrong code (attempt 3/3, 3 failures "
            "from this address in the last hour)");
  EXPECT_EQ(offlineEntries("offline:alice|10.0.0.7").size(), 3u);
  EXPECT_EQ(offlineEntries("offline-user:alice").size(), 3u);
  // Three failures stay below the limit of ten, so the refusal comes without a lock message.
  EXPECT_TRUE(conv.infos().empty());
}

// The challenge lives 120 seconds: a right code typed later is refused and not counted.
TEST_F(Offline, LateCodeTimesOut) {
  // 120 is the last second accepted, since only a time greater than the deadline is refused; 121
  // is the first one too late.
  for (int late : {120, 121}) {
    SCOPED_TRACE(late);
    // The round before moved the clock, so it is set back before the next challenge.
    clock.offset = 0;
    Value phone = addPhone("alice", "Pixel");
    pair("alice", {phone});
    Conv conv({Conv::Then([&, phone](std::string_view prompt) {
      // Time moves inside the step, after the deadline was fixed and before the answer is checked.
      clock.offset += late;
      return offlineCode(phone, test::challengeOf(prompt));
    })});
    Result r = run(conv);
    if (late == 120) {
      EXPECT_EQ(r, Result::Approved);
      continue;
    }
    EXPECT_EQ(r, Result::TimedOut);
    EXPECT_EQ(conv.infos(), std::vector<std::string>{"Время вызова истекло."});
    EXPECT_TRUE(log.has("offline user=alice: challenge expired"));
    // The round with 120 leaves nothing behind either, as its right code was taken back. An empty
    // list therefore shows that the late code never reached the counter.
    EXPECT_TRUE(offlineEntries("offline:alice|10.0.0.7").empty());
  }
}

// Wrong codes from earlier logons lock the path, before the challenge or after a wrong code
// of this one; a lock ends the logon without a further prompt.
TEST_F(Offline, GuardLocks) {
  struct Case {
    const char* name;
    std::string key;  // prefilled with wrong codes of the last minutes
    int count;
    // Prompts expected before the lock ends the logon; 0 means the lock was found before a
    // challenge was issued.
    size_t prompts;
    std::string logged;
    std::string info;
  } cases[] = {
      {"ten from this address", "offline:alice|10.0.0.7", 10, 0,
       "SECURITY: offline login for alice from 10.0.0.7 is locked: 10 wrong codes from 10.0.0.7 "
       "in the last hour",
       "Аварийный вход временно заблокирован: слишком много неверных кодов. Попробуйте позже."},
      {"fifty from all addresses", "offline-user:alice", 50, 0,
       "SECURITY: offline login for alice from 10.0.0.7 is locked: 50 wrong codes in the last "
       "hour from all addresses",
       "Аварийный вход временно заблокирован: слишком много неверных кодов. Попробуйте позже."},
      {"the second wrong code reaches ten", "offline:alice|10.0.0.7", 8, 2,
       "SECURITY: offline login for alice from 10.0.0.7 locked: 10 wrong codes from 10.0.0.7 in "
       "the last hour",
       kLockedNow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    Value phone = addPhone("alice", "Pixel");
    pair("alice", {phone});
    // The entries are a minute old and so fall within the last hour. Ten for the address or fifty
    // for the user lock at once; eight leave room for two more.
    writeGuard({{c.key, std::vector<int64_t>(c.count, timeNow({}) - 60)}});
    Conv conv({wrongCode(phone), wrongCode(phone), wrongCode(phone)});
    EXPECT_EQ(run(conv), Result::Denied);
    // Three wrong answers are scripted in every case, so a smaller number of prompts shows that
    // the lock stopped the logon, not the attempt limit.
    EXPECT_EQ(conv.prompts().size(), c.prompts);
    EXPECT_EQ(conv.infos(), std::vector<std::string>{c.info});
    EXPECT_TRUE(log.has(c.logged)) << log.text();
  }
}

// Each of the three phones fails a different condition of the candidate filter: no secret, no
// server name, and a secret of the wrong length.
TEST_F(Offline, PhonesWithoutOfflineAccess) {
  Value typed = addPhone("alice", "Typed", nullptr, /*offline=*/false);
  Value noServer = addPhone("alice", "NoServer");
  noServer["enrollment"]["server_name"] = "";
  Value badSecret = addPhone("alice", "BadSecret");
  // Valid Base64, but it decodes to 5 bytes instead of 32.
  badSecret["enrollment"]["offline_secret"] = core::Base64Encode("short");
  pair("alice", {typed, noServer, badSecret});
  Conv conv;
  EXPECT_EQ(run(conv), Result::Denied);
  EXPECT_TRUE(conv.prompts().empty());
  EXPECT_EQ(conv.infos(),
            std::vector<std::string>{"Нет связи с телефоном, а аварийный вход для этого "
                                     "пользователя не настроен (нужно повторное сопряжение: "
                                     "quilo pair)."});
  EXPECT_EQ(trace.Reason, "нет связи с телефоном, аварийный вход недоступен");
  // Only the malformed secret is logged for its phone; the other two are passed over silently.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "offline user=alice link=" + badSecret["link_id"].get<std::string>() +
                                 ": bad offline secret",
                             "offline user=alice: no phone paired for offline login"}));
}

// A mismatch with the first phone must not end the comparison. The trace has to name the phone
// whose code matched, not the first in the list.
TEST_F(Offline, CodeOfTheSecondPhone) {
  Value first = addPhone("alice", "Pixel");
  Value second = addPhone("alice", "Galaxy");
  pair("alice", {first, second});
  Conv conv({codeOf(second)});
  EXPECT_EQ(run(conv), Result::Approved);
  EXPECT_EQ(trace.Device, "Galaxy");
}

TEST_F(Offline, Failures) {
  Value phone = addPhone("alice", "Pixel");
  pair("alice", {phone});
  {
    Conv conv({Conv::Break()});
    EXPECT_EQ(run(conv), Result::Failed);
    EXPECT_TRUE(log.has("offline user=alice: conversation: pipe closed")) << log.text();
  }
  {
    // The guard breaks while the user types: the code is not compared.
    Conv conv({Conv::Then([&](std::string_view prompt) {
      // The code is the right one, so nothing but the guard's failure can keep this logon from
      // being approved.
      std::string code = offlineCode(phone, test::challengeOf(prompt));
      // A plain file in place of the runtime folder makes the next guard call fail, although the
      // check before the challenge has already passed.
      std::filesystem::remove_all(core::ToPath(config.RuntimeDir));
      testing::WriteFile(core::ToPath(config.RuntimeDir), "not a folder");
      return code;
    })});
    log.clear();
    EXPECT_EQ(run(conv), Result::Failed);
    ASSERT_EQ(log.starting("offline user=alice: guard: ").size(), 1u) << log.text();
    // Approval lines start with "offline login alice", while the line for the issued challenge
    // starts with "offline login for alice" and does not match.
    EXPECT_TRUE(log.starting("offline login alice").empty()) << log.text();
    // With the guard unusable from the start there is no challenge at all.
    Conv none;
    // The phones still load, so the run gets as far as the first guard check and stops before a
    // challenge is drawn.
    EXPECT_EQ(run(none), Result::Failed);
    EXPECT_TRUE(none.prompts().empty());
  }
  {
    // The user's phones are read before the guard is asked, so an unreadable user file ends the
    // run at the first step with a single log line.
    testing::WriteFile(core::ToPath(config.userPath("alice").value()), "{broken");
    Conv conv;
    log.clear();
    EXPECT_EQ(run(conv), Result::Failed);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("offline user=alice: ")) << log.text();
  }
}

// Logons typing wrong codes from one address at the same moment: exactly ten codes are
// compared, every further one is refused by the lock.
TEST_F(Offline, ConcurrentWrongCodesHoldTheLimit) {
  Value phone = addPhone("alice", "Pixel");
  pair("alice", {phone});
  // Must exceed the limit of ten. Twelve logons with three answers each could type 36 codes, of
  // which ten may be compared.
  constexpr int kLogons = 12;
  // Every logon has its first code typed before any of them is compared.
  testing::Latch typed(kLogons);
  // Each conversation belongs to one thread and is passed to it by reference, so it has to outlive
  // the block that runs the threads.
  std::vector<std::unique_ptr<Conv>> convs;
  for (int i = 0; i < kLogons; ++i)
    convs.push_back(std::make_unique<Conv>(
        std::vector<Conv::Step>{Conv::Then([&typed](std::string_view) {
                                  // A logon gets here only after its first lock check. Holding all
                                  // twelve until the last arrives means each saw an open path, so
                                  // the limit has to be held by the counting step itself.
                                  typed.ArriveAndWait();
                                  return std::string("00000000");
                                }),
                                Conv::Say("00000000"), Conv::Say("00000000")}));
  std::vector<Result> results(kLogons);
  {
    // The threads are joined when this block ends, so results, log and guard file are read after
    // the last logon has finished.
    std::vector<std::jthread> logons;
    // Every thread writes its own slot of results. The shared trace is not written here, because
    // it is filled on approval or when no phone is usable.
    for (int i = 0; i < kLogons; ++i) logons.emplace_back([&, i] { results[i] = run(*convs[i]); });
  }
  for (Result r : results) EXPECT_EQ(r, Result::Denied);
  EXPECT_EQ(log.starting("SECURITY: offline login alice from 10.0.0.7: wrong code").size(), 10u)
      << log.text();
  // Attempts refused by the lock leave no entry, so the list stops at ten.
  EXPECT_EQ(offlineEntries("offline:alice|10.0.0.7").size(), 10u);
}

}  // namespace
}  // namespace quilo::agent
