// init, pair and unpair through the real program against the relay and phone peer.
#include "quilo/standalone_test.h"

#include <regex>

namespace quilo::cmd {
namespace {

using core::json::Value;

// The code line of a manual pairing: "  код:    ABCD-EFGH".
std::string shownCode(const std::string& out) {
  // The leading newline in the pattern ties the label to the start of a line. Without a match the
  // result is empty, and the comparison or request that uses it then fails in the calling test.
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("\n  код:    ([^\n]*)\n"))) return "";
  return m[1];
}

// The file is compared byte for byte, so key order, indentation and the final newline are all part
// of the expectation. The state_dir written by the fixture has to vanish along with the portal
// section.
TEST_F(Standalone, InitWritesExactlyTheGivenSettings) {
  // An earlier configuration with a portal section is replaced whole.
  writeConfig("https://old.example.com", R"(, "portal": {"url": "https://portal.example.com"})");
  // All three trailing slashes must go, not just one.
  auto r = quilo({"init", "-relay", "https://relay.example.com///", "-token", "T", "-name",
                  "Сервер", "-timeout", "30"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Конфиг сохранён: " + configPath + "\n");
  EXPECT_EQ(testing::ReadFile(core::ToPath(configPath)),
            "{\n  \"relay_url\": \"https://relay.example.com\",\n  \"relay_token\": \"T\",\n"
            "  \"server_name\": \"Сервер\",\n  \"timeout_seconds\": 30\n}\n");

  // Settings that were not given are left out of the file instead of being written empty, except
  // the timeout, which is written as 60. Plain http passes here because the host is a loopback
  // address.
  auto loopback = quilo({"init", "-relay", "http://127.0.0.1:8080/"});
  ASSERT_EQ(loopback.code, 0) << loopback.err;
  EXPECT_EQ(testing::ReadFile(core::ToPath(configPath)),
            "{\n  \"relay_url\": \"http://127.0.0.1:8080\",\n  \"timeout_seconds\": 60\n}\n");
}

TEST_F(Standalone, InitRefusals) {
  // The fixture has already written a configuration; each refusal has to leave these bytes as they
  // are.
  const std::string before = testing::ReadFile(core::ToPath(configPath));
  // The exit code separates the kinds of ending: 1 for a refusal by the command, 2 for an unknown
  // flag, 0 for requested help, whose text still goes to standard error.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // the start of standard error
  } cases[] = {
      {{"init"}, 1, "quilo: укажите -relay\n"},
      {{"init", "-relay", "http://relay.example.com"},
       1,
       "quilo: -relay: нужен https:// — открытый http разрешён только для localhost\n"},
      {{"init", "-relay", "https://r.example.com", "-insecure"},
       1,
       "quilo: -insecure больше нет: relay — только по https:// (http — только для localhost)\n"},
      {{"init", "-bogus"}, 2, "flag provided but not defined: -bogus\nUsage of init:\n"},
      {{"init", "-h"}, 0, "Usage of init:\n  -insecure\n"},
  };
  // The last argument labels a failure, since it is what sets most of these cases apart.
  for (const auto& c : cases) {
    auto r = quilo(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.back();
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(testing::ReadFile(core::ToPath(configPath)), before) << c.args.back();
  }
}

TEST_F(Standalone, ManualPairing) {
  // A fixed code makes the whole screen comparable. K7QX92 is shown as K7QX-92, with the dash
  // after the fourth character.
  control("POST", "config", {{"pairing_codes", {"K7QX92"}}});
  auto p = start({"pair", "-manual", "bob"});
  std::string out = p->ReadUntil(kWaiting);
  EXPECT_EQ(out, "\nВ приложении Quilo ID: «+» → «Ввести вручную» (bob@SRV):\n  relay:  " +
                     peer.url() + "\n  код:    K7QX-92\n\n" + kWaiting);
  // The phone sends the code as displayed, dash included, so this also checks that the relay peer
  // accepts the form a person would type.
  Value phone = control("POST", "pairings/complete",
                        {{"code", shownCode(out)}, {"device_name", "Смартфон Ивана"}});
  std::string safety = phone["safety_code"];
  out = p->ReadUntil("[y/N] ");
  EXPECT_TRUE(out.ends_with("\nПодключился телефон «Смартфон Ивана».\nКод безопасности: " + safety +
                            "\nАварийный вход: недоступен (ручной ввод кода).\nТакой же код "
                            "безопасности показан на телефоне «Смартфон Ивана»? [y/N] "))
      << out;
  // The answer counts as consent despite the surrounding spaces and the capitals.
  p->Write("  YES \n");
  auto r = p->Wait();
  ASSERT_EQ(r.code, 0) << r.err;
  std::string link = phone["link_id"];
  EXPECT_TRUE(r.out.ends_with("Готово: «Смартфон Ивана» привязан к пользователю bob (link " + link +
                              ").\n"))
      << r.out;
  // The stored record has to agree with the screen: emergency logon was announced as unavailable,
  // so there must be no offline_secret.
  Value file = userFile("bob");
  ASSERT_EQ(file["devices"].size(), 1u);
  EXPECT_EQ(file["devices"][0]["link_id"], link);
  EXPECT_EQ(file["devices"][0]["server_name"], "bob@SRV");
  EXPECT_FALSE(file["devices"][0].contains("offline_secret"));
  EXPECT_FALSE(linkDeleted(link));
}

// The relay's code and the phone's name reach the console without their control characters:
// an escape sequence or a carriage return could paint a false safety code over the real one.
TEST_F(Standalone, RelayTextsShownWithoutControlCharacters) {
  // The escape character counts as one of the first four characters, so the display becomes K7?[
  // then the dash, then 2J92.
  const std::string code = "K7\x1b[2J92";
  // The last two bytes are the UTF-8 form of U+009B, a single-character equivalent of escape plus
  // bracket. They form one character and so become one question mark, while the carriage return
  // and the newline become one each.
  const std::string name = "Pixel\x1b[1A\r\nКод безопасности: 000 000\xc2\x9b";
  const std::string shownName = "Pixel?[1A??Код безопасности: 000 000?";
  control("POST", "config", {{"pairing_codes", {code}}});
  auto p = start({"pair", "-manual", "bob"});
  std::string out = p->ReadUntil(kWaiting);
  // The raw code is sent, because the displayed form has lost its escape character and would not
  // match.
  control("POST", "pairings/complete", {{"code", code}, {"device_name", name}});
  out += p->ReadUntil("[y/N] ");
  p->Write("y\n");
  auto r = p->Wait();
  ASSERT_EQ(r.code, 0) << r.err;
  // Text from every stage is gathered, the later list included, so that one search for the escape
  // character covers all the places where the code or name is printed.
  out += r.out;
  auto list = quilo({"list", "bob"});
  out += list.out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_NE(out.find("\n  код:    K7?[-2J92\n"), std::string::npos) << out;
  EXPECT_NE(out.find("«" + shownName + "».\nКод безопасности: "), std::string::npos) << out;
  EXPECT_NE(out.find("телефоне «" + shownName + "»? [y/N] "), std::string::npos) << out;
  EXPECT_NE(out.find("Готово: «" + shownName + "» привязан"), std::string::npos) << out;
  EXPECT_NE(list.out.find("  " + shownName + "  с "), std::string::npos) << list.out;
  EXPECT_EQ(userFile("bob")["devices"][0]["device_name"], name);  // stored as the phone sent it
}

TEST_F(Standalone, QRPairingFromTheDrawing) {
  // The peer and the configuration have to carry the same token. The configured URL gets a
  // trailing slash on purpose, to follow it into the QR link.
  control("POST", "config", {{"relay_token", "rt-1"}});
  writeConfig(peer.url() + "/", R"(, "relay_token": "rt-1")");
  // A phone paired beforehand shows whether the new one is appended or overwrites the file.
  Value earlier = addPhone("alice", "Старый телефон");
  auto p = start({"pair", "alice"});
  std::string out = p->ReadUntil(kWaiting);
  EXPECT_TRUE(
      out.starts_with("\nОтсканируйте QR-код в приложении Quilo ID (alice@SRV).\nНе "
                      "показывайте его при демонстрации экрана и записи сессии.\n\n  "
                      "\x1b[97;40m"))
      << out;
  EXPECT_TRUE(out.ends_with("\x1b[0m\n\n" + kWaiting)) << out;
  // The phone scans the screen; its answer says what it read.
  Value phone = control("POST", "pairings/complete", {{"screen", out}, {"device_name", "Pixel 8"}});
  std::string uri = phone["uri"];
  EXPECT_TRUE(uri.starts_with("quilo://pair?code=")) << uri;
  EXPECT_NE(uri.find("&relay=http%3A%2F%2F127.0.0.1%3A"), std::string::npos) << uri;
  EXPECT_TRUE(uri.ends_with("%2F&server=alice%40SRV")) << uri;  // the relay URL as configured
  // Both ends compute the safety code separately: this value comes from the phone's side and must
  // appear twice in the program's text, once in the report and once in the question.
  std::string safety = phone["safety_code"];
  out = p->ReadUntil("[y/N] ");
  EXPECT_TRUE(out.ends_with(
      "\nПодключился телефон «Pixel 8».\nКлючи проверены. Код безопасности: " + safety +
      "\nАварийный вход: включён.\nЭто ваш телефон и на нём тот "
      "же код " +
      safety + "? [y/N] "))
      << out;
  // The Russian answer is accepted too, again with a leading space and a capital, which needs case
  // folding beyond ASCII.
  p->Write(" Да\n");
  auto r = p->Wait();
  ASSERT_EQ(r.code, 0) << r.err;
  Value file = userFile("alice");
  ASSERT_EQ(file["devices"].size(), 2u);
  // The earlier phone keeps its place and its exact content; the new one goes after it.
  EXPECT_EQ(file["devices"][0], earlier["enrollment"]);
  const Value& added = file["devices"][1];
  EXPECT_EQ(added["link_id"], phone["link_id"]);
  EXPECT_EQ(added["link_token"], phone["link_token"]);
  EXPECT_EQ(added["public_key"], phone["public_key"]);
  EXPECT_EQ(added["device_name"], "Pixel 8");
  EXPECT_EQ(added["server_name"], "alice@SRV");
  EXPECT_EQ(added["offline_secret"], phone["offline_secret"]);  // derived on both sides alike
  // A coarse lower bound in Unix seconds, in November 2023, which catches a zero or unset time
  // without depending on the clock of the test machine to the second.
  EXPECT_GT(added["paired_at"].get<int64_t>(), 1700000000);
}

TEST_F(Standalone, PairWithYesAsksNothing) {
  auto p = start({"pair", "-yes", "carol"});
  // The inner read finishes before the request is sent, so the peer gets a complete drawing. No
  // answer is ever written: the pairing has to succeed on the key check alone.
  control("POST", "pairings/complete", {{"screen", p->ReadUntil(kWaiting)}});
  auto r = p->Wait();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("[y/N]"), std::string::npos);
  EXPECT_EQ(userFile("carol")["devices"].size(), 1u);
}

// Every refusal after the phone joined deletes its link and writes nothing.
TEST_F(Standalone, RefusedPairingsDeleteTheLink) {
  // This text is expected when the phone leaves out its confirmation or its offline key. The next
  // one is for a confirmation that arrived but does not match the keys.
  const std::string noKeys =
      "ТЕЛЕФОН НЕ ПОДТВЕРДИЛ КЛЮЧИ: возможна подмена (relay или подсмотренный код) — "
      "сопряжение отменено.\nОбновите приложение; без камеры используйте quilo pair -manual";
  const std::string mismatch =
      "ПОДТВЕРЖДЕНИЕ КЛЮЧЕЙ НЕ СОШЛОСЬ: ключи подменены по дороге (relay?) — сопряжение отменено";
  // An empty tamper means an honest phone, so those cases fail through the answer alone. An empty
  // err means the exact wording is left open.
  struct Case {
    bool manual;
    std::string tamper;
    std::optional<std::string> answer;  // nullopt: no question; "": end of input
    std::string err;
  } cases[] = {
      {false, "swap_public_key", std::nullopt, mismatch},
      {false, "bad_confirm", std::nullopt, mismatch},
      {false, "long_confirm", std::nullopt, mismatch},
      {false, "no_confirm", std::nullopt, noKeys},
      {false, "no_offline_key", std::nullopt, noKeys},
      {false, "bad_public_key", std::nullopt, ""},
      {false, "", "n\n", "сопряжение отменено"},
      {false, "", "", "сопряжение отменено"},
      {true, "send_keys", std::nullopt,
       "телефон прислал ключи сопряжения по QR, хотя QR не показывался — сопряжение отменено"},
      {true, "", "нет\n", "код безопасности не подтверждён — сопряжение отменено"},
  };
  for (const auto& c : cases) {
    // Several cases share an empty tamper, so the label adds the mode and the answer. A dash
    // stands for no question, while end of input leaves the last part blank.
    SCOPED_TRACE(c.tamper + (c.manual ? " manual" : " qr") + " " + c.answer.value_or("-"));
    auto p = start(c.manual ? std::vector<std::string>{"pair", "-manual", "dave"}
                            : std::vector<std::string>{"pair", "dave"});
    std::string out = p->ReadUntil(kWaiting);
    Value body = {{"tamper", c.tamper}};
    // A manual pairing is joined by its code and a QR pairing by its screen; sending the other
    // form would not exercise the intended path.
    if (c.manual)
      body["code"] = shownCode(out);
    else
      body["screen"] = out;
    Value phone = control("POST", "pairings/complete", body);
    // The program must reach the question before it gets input. Where no answer is set, nothing is
    // sent, because the refusal has to come before anyone is asked.
    if (c.answer) {
      p->ReadUntil("[y/N] ");
      if (c.answer->empty())
        p->CloseInput();
      else
        p->Write(*c.answer);
    }
    auto r = p->Wait();
    EXPECT_EQ(r.code, 1);
    // For a malformed public key just the program's prefix is checked, not the wording that
    // follows it.
    if (c.err.empty())
      EXPECT_TRUE(r.err.starts_with("quilo: ")) << r.err;
    else
      EXPECT_EQ(r.err, "quilo: " + c.err + "\n");
    // Both sides are booleans: the question must appear exactly in the cases that supply an
    // answer, so a key failure can't be put to the user for approval.
    EXPECT_EQ(r.out.find("[y/N]") != std::string::npos, c.answer.has_value());
    // The phone already holds a link by now. Without the deletion the relay would keep a link that
    // no pairing file knows.
    EXPECT_TRUE(linkDeleted(phone["link_id"]));
    EXPECT_TRUE(userFile("dave").is_null());
  }
}

TEST_F(Standalone, PollingRules) {
  // The fault hits the status endpoint alone, so the pairing is still created and the failure
  // arises in the wait. A status the program does not know ends the wait as an expiry, after a
  // single request.
  struct Case {
    std::string name;
    Value fault;  // on pairing_status
    std::string err;
    size_t polls;  // status requests seen by the relay
  } cases[] = {
      {"404 ends at once", {{"status", 404}, {"error", "not found"}}, "relay: 404 not found", 1},
      {"unknown status",
       {{"status", 200},
        {"body", R"({"status": "expired"})"},
        {"content_type", "application/json"}},
       "время сопряжения истекло",
       1},
  };
  for (const auto& c : cases) {
    // Old faults and the request log are cleared in each round; otherwise the second case would
    // meet the first rule and count its poll as well.
    control("DELETE", "faults");
    control("DELETE", "requests");
    // The case is const, so the rule is built on a copy that gains the endpoint.
    Value rule = c.fault;
    rule["endpoint"] = "pairing_status";
    control("POST", "faults", rule);
    auto r = quilo({"pair", "-manual", "erin"});
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.err, "quilo: " + c.err + "\n") << c.name;
    EXPECT_EQ(requests("pairing_status"), c.polls) << c.name;
  }
  control("DELETE", "faults");

  // An expiry in the past ends the wait without a retry.
  control("DELETE", "requests");
  // With a lifetime of 0 the pairing is already over when the program learns of it. One status
  // request is tolerated, a second would mean that it went on waiting.
  control("POST", "config", {{"pairing_ttl", 0}});
  auto expired = quilo({"pair", "-manual", "erin"});
  EXPECT_EQ(expired.code, 1);
  EXPECT_EQ(expired.err, "quilo: время сопряжения истекло\n");
  EXPECT_LE(requests("pairing_status"), 1u);

  // An expiry further off than a clock can count still waits for the phone.
  control("POST", "config", {{"pairing_ttl", 1e18}});
  // 1e18 seconds is 1e27 nanoseconds, far above the 9.2e18 that a signed 64-bit count holds. A
  // deadline that wrapped round would lie in the past and end the wait at once.
  auto p = start({"pair", "-yes", "fay"});
  control("POST", "pairings/complete", {{"screen", p->ReadUntil(kWaiting)}});
  auto far = p->Wait();
  EXPECT_EQ(far.code, 0) << far.err;
  EXPECT_EQ(userFile("fay")["devices"].size(), 1u);

  // 503 is retried every 2 seconds until the relay's expiry.
  control("DELETE", "requests");
  // Five seconds leave room for at least two polls two seconds apart, while keeping the test
  // short.
  control("POST", "config", {{"pairing_ttl", 5}});
  control("POST", "faults", {{"endpoint", "pairing_status"}, {"status", 503}});
  auto busy = quilo({"pair", "-manual", "erin"});
  EXPECT_EQ(busy.err, "quilo: время сопряжения истекло\n");
  Value polls = control("GET", "requests?endpoint=pairing_status")["requests"];
  // Without two entries the loop below would compare nothing and pass.
  ASSERT_GE(polls.size(), 2u);
  // Neighbouring polls are compared by the relay's own timestamps. The limit is 1.9 rather than 2
  // seconds to allow for uneven delivery and timing.
  for (size_t i = 1; i < polls.size(); ++i)
    EXPECT_GE(polls[i]["time"].get<double>() - polls[i - 1]["time"].get<double>(), 1.9);
  EXPECT_TRUE(userFile("erin").is_null());
}

// The peer starts fresh with the fixture, so the count of zero at the end covers all the refusals
// together.
TEST_F(Standalone, PairArgumentRefusalsSendNothing) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"pair", "-yes", "-manual", "alice"},
       1,
       "quilo: -yes нельзя с -manual: при ручном вводе подмену ключа ловит только сверка кода\n"},
      {{"pair", "alice", "bob"}, 1, "quilo: использование: quilo pair [-manual] <user>\n"},
      {{"pair"}, 1, "quilo: использование: quilo pair [-manual] <user>\n"},
      {{"pair", "../x"}, 1, "quilo: invalid user name \"../x\"\n"},
  };
  for (const auto& c : cases) {
    auto r = quilo(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.back();
    EXPECT_EQ(r.err, c.err);
  }
  // The unknown flag stands apart from the table because its usage text is long and is compared by
  // its beginning only.
  auto bad = quilo({"pair", "-bogus", "alice"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_TRUE(bad.err.starts_with("flag provided but not defined: -bogus\nUsage of pair:\n"))
      << bad.err;
  EXPECT_EQ(requests("create_pairing"), 0u);
}

TEST_F(Standalone, UnpairOneAllAndWithTheRelayDown) {
  // The three calls run in the order written, so the file holds A, B, C, and the checks by index
  // further down rely on that.
  Value a = addPhone("alice", "A"), b = addPhone("alice", "B"), c = addPhone("alice", "C");
  // An unknown link id is not an error: the count is 0 and the file keeps its three phones.
  auto none = quilo({"unpair", "alice", "lnk-unknown"});
  EXPECT_EQ(none.out, "Отвязано телефонов: 0\n");
  ASSERT_EQ(userFile("alice")["devices"].size(), 3u);

  auto one = quilo({"unpair", "alice", b["link_id"]});
  ASSERT_EQ(one.code, 0) << one.err;
  EXPECT_EQ(one.out, "Отвязано телефонов: 1\n");
  // Removing the middle phone shows that the others keep their order and that the right link was
  // deleted on the relay.
  Value left = userFile("alice")["devices"];
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0]["link_id"], a["link_id"]);
  EXPECT_EQ(left[1]["link_id"], c["link_id"]);
  EXPECT_TRUE(linkDeleted(b["link_id"]));
  EXPECT_FALSE(linkDeleted(a["link_id"]));

  auto all = quilo({"unpair", "alice", "all"});
  ASSERT_EQ(all.code, 0) << all.err;
  EXPECT_EQ(all.out, "Отвязано телефонов: 2\n");
  EXPECT_EQ(all.err, "");
  // With the last phone gone the pairing file itself is removed, not left behind with an empty
  // list.
  EXPECT_TRUE(linkDeleted(a["link_id"]) && linkDeleted(c["link_id"]));
  EXPECT_TRUE(userFile("alice").is_null());

  // With the relay down every link gives a warning; the local pairings go all the same.
  for (const char* name : {"1", "2", "3"}) addPhone("bob", name);
  // The peer keeps running, but the configuration now names a port where no relay is expected. The
  // users directory stays the same, so the three pairings are still found.
  writeConfig("http://127.0.0.1:1");
  auto down = quilo({"unpair", "bob", "all"});
  ASSERT_EQ(down.code, 0) << down.err;
  EXPECT_EQ(down.out, "Отвязано телефонов: 3\n");
  size_t warnings = 0;
  // Moving one byte past each hit keeps the search from finding it again. The loop ends on npos
  // before the increment can wrap it to 0.
  for (size_t at = 0; (at = down.err.find("предупреждение: relay: ", at)) != std::string::npos;
       ++at)
    ++warnings;
  EXPECT_EQ(warnings, 3u) << down.err;
  EXPECT_TRUE(userFile("bob").is_null());
}

// The link argument is required, so a forgotten one can't be taken for "all". A user name that
// would lead out of the users directory is refused before anything is removed.
TEST_F(Standalone, UnpairRefusals) {
  auto usage = quilo({"unpair", "alice"});
  EXPECT_EQ(usage.code, 1);
  EXPECT_EQ(usage.err, "quilo: использование: quilo unpair <user> <link-id|all>\n");
  auto bad = quilo({"unpair", "../etc", "all"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "quilo: invalid user name \"../etc\"\n");
}

}  // namespace
}  // namespace quilo::cmd
