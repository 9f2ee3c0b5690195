// pair and list on Linux: Ctrl+C (SIGINT) during the wait, what a file receives before the
// wait, and the phone list in a fixed time zone.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "quilo/standalone_test.h"

namespace quilo::cmd {
namespace {

using namespace std::chrono_literals;
using core::json::Value;

// The prompt is read first so that the signal lands during the wait and not while the program is
// still starting. An interrupt is reported exactly like an expired pairing: exit code 1 and the
// same message.
TEST_F(Standalone, InterruptEndsTheWaitAndLeavesThePairingPending) {
  auto p = start({"pair", "alice"});
  p->ReadUntil(kWaiting);
  p->Interrupt();
  auto r = p->Wait();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "quilo: время сопряжения истекло\n");
  EXPECT_TRUE(userFile("alice").is_null());
  // The relay still holds the pairing as pending, so an interrupted program neither completes nor
  // cancels it there.
  Value pairings = control("GET", "pairings")["pairings"];
  ASSERT_EQ(pairings.size(), 1u);
  EXPECT_EQ(pairings[0]["status"], "pending");
}

TEST_F(Standalone, FileReceivesTheCodeBeforeTheWait) {
  std::string out = dir.Join("out.txt");
  // Single quotes keep paths with spaces whole for the shell. Standard input is /dev/null, so the
  // later question meets end of input, and standard error is dropped to keep the file to standard
  // output alone.
  std::string cmd = "'" + testing::BinPath("quilo") + "' -config '" + configPath +
                    "' pair -manual alice </dev/null >'" + out + "' 2>/dev/null";
  // A failed assertion below joins the thread: the short-lived pairing ends the program soon.
  control("POST", "config", {{"pairing_ttl", 30}});
  std::jthread run([cmd] { (void)std::system(cmd.c_str()); });
  std::string shown;
  // At most 1000 rounds of 20 ms, about 20 seconds, which stays below the 30-second life of the
  // pairing set above.
  for (int i = 0; i < 1000 && !shown.ends_with(kWaiting); ++i) {
    std::this_thread::sleep_for(20ms);  // the file has no event to wait on
    shown = testing::ReadFile(core::ToPath(out));
  }
  // Output to a file is normally block-buffered, so this fails if the program starts to wait
  // without flushing the code first.
  ASSERT_TRUE(shown.ends_with(kWaiting)) << shown;
  size_t at = shown.find("код:    ");
  ASSERT_NE(at, std::string::npos);
  // The offset counts UTF-8 bytes: three Cyrillic letters take 6, the colon 1 and the spaces 4,
  // giving 11. The code itself is 9 bytes, in the form ABCD-EFGH.
  control("POST", "pairings/complete", {{"code", shown.substr(at + 11, 9)}});
  run.join();  // no answer on standard input: not confirmed
  EXPECT_NE(testing::ReadFile(core::ToPath(out)).find("[y/N] "), std::string::npos);
  EXPECT_TRUE(userFile("alice").is_null());
}

TEST_F(Standalone, ListAlignsNamesInCharacters) {
  // POSIX reverses the sign in TZ: QLO-3 is a zone three hours ahead of UTC. One hour after 23:30
  // therefore falls on the next day, as lnk-2 shows.
  testing::ScopedEnv tz("TZ", "QLO-3");
  const int64_t t = 1704141000;  // 2024-01-01 20:30 UTC, 23:30 here
  core::mkdirAll(usersDir);
  testing::WriteFile(core::ToPath(userPath("alice")),
                     Value{{"user", "alice"},
                           {"devices",
                            {{{"link_id", "lnk-1"},
                              {"link_token", "t"},
                              {"public_key", "k"},
                              {"device_name", "Смартфон Ивана"},
                              {"paired_at", t},
                              {"offline_secret", "s"}},
                             {{"link_id", "lnk-2"},
                              {"link_token", "t"},
                              {"public_key", "k"},
                              {"device_name", "Очень длинное имя телефона Ивана"},
                              {"paired_at", t + 3600}},
                             {{"link_id", "lnk-3"},
                              {"link_token", "t"},
                              {"public_key", "k"},
                              {"device_name", "Pixel"},
                              {"paired_at", t}}}}}
                         .dump());
  testing::WriteFile(core::ToPath(userPath("Bob")), R"({"user": "Bob", "devices": []})");
  // Names are padded to 24 characters plus two spaces. "Смартфон Ивана" is 14 characters but 27
  // bytes, so padding by bytes would add nothing and break the column. The 32-character name
  // overflows the column uncut. Only lnk-1 has an offline_secret, hence its extra mark.
  const std::string alice =
      "alice:\n"
      "  lnk-1  Смартфон Ивана            с 2024-01-01 23:30  офлайн\n"
      "  lnk-2  Очень длинное имя телефона Ивана  с 2024-01-02 00:30\n"
      "  lnk-3  Pixel                     с 2024-01-01 23:30\n";
  auto all = quilo({"list"});
  ASSERT_EQ(all.code, 0) << all.err;
  EXPECT_EQ(all.out, "Bob:\n  (нет телефонов)\n" + alice);  // files in byte order
  // A user without a file is listed like one with an empty device list, not treated as an error.
  auto named = quilo({"list", "alice", "nobody"});
  EXPECT_EQ(named.out, alice + "nobody:\n  (нет телефонов)\n");
  auto bad = quilo({"list", "../x"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "quilo: invalid user name \"../x\"\n");
}

}  // namespace
}  // namespace quilo::cmd
