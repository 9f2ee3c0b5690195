// The pairing URI, the code grouping and the QR drawing; every drawing is read back by the
// phone peer's camera (zbarimg on the host).
#include "agent/pairing.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "core/qr.h"
#include "core/utf8.h"
#include "testing/peer.h"

namespace quilo::agent {
namespace {

const std::string kSecret(16, '\x01');
const std::string kOfflinePub(32, '\xfe');

size_t runes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += core::DecodeRune(s, i).width;
  return n;
}

TEST(PairingURI, ParametersSortedAndFormEncoded) {
  std::string uri =
      PairingURI("https://relay.example.com/quilo", "K7QX92MD", "alice@PC-1", kSecret, kOfflinePub);
  EXPECT_EQ(uri,
            "quilo://pair?code=K7QX92MD&k=AQEBAQEBAQEBAQEBAQEBAQ"
            "&opk=_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v4"
            "&relay=https%3A%2F%2Frelay.example.com%2Fquilo&server=alice%40PC-1");
  // Without a secret there are no key parameters; a space is '+', other bytes %XX.
  EXPECT_EQ(PairingURI("http://127.0.0.1:8080", "ab cd", "bob@Бух~._", "", ""),
            "quilo://pair?code=ab+cd&relay=http%3A%2F%2F127.0.0.1%3A8080"
            "&server=bob%40%D0%91%D1%83%D1%85~._");
}

TEST(PairingURI, CodeGroups) {
  struct Case {
    const char* code;
    const char* want;
  } cases[] = {{"K7QX92MD", "K7QX-92MD"},
               {"K7QX92", "K7QX-92"},
               {"K7QX", "K7QX"},
               {"K7QX92MDZ", "K7QX-92MD-Z"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(groupCode(c.code), c.want) << c.code;
}

TEST(QRDrawing, LinesOfASymbolOf25Modules) {
  const std::string text = "quilo://pair?code=K7QX92";  // 24 bytes: version 2, 25 modules
  ASSERT_EQ(core::EncodeQR(text)->Size, 25);
  auto lines = qrLines(text, false);
  ASSERT_TRUE(lines) << lines.error().Message();
  ASSERT_EQ(lines->size(), 15u);
  for (const auto& line : *lines) {
    EXPECT_EQ(runes(line), 29u) << line;
    EXPECT_TRUE(line.starts_with("██") && line.ends_with("██")) << line;
  }
  std::string full;
  for (int i = 0; i < 29; ++i) full += "█";
  EXPECT_EQ(lines->front(), full);
  EXPECT_EQ(lines->back(), full);
  // Inverted, the quiet zone is unlit and the dark modules are: the second line shows the
  // top two rows of the upper-left finder pattern.
  auto inverted = qrLines(text, true);
  ASSERT_TRUE(inverted);
  EXPECT_EQ(inverted->front(), std::string(29, ' '));
  EXPECT_TRUE((*inverted)[1].starts_with("  █▀▀▀▀▀█ ")) << (*inverted)[1];
  EXPECT_EQ(inverted->back(), std::string(29, ' '));
}

TEST(QRDrawing, TextAndConsoleFraming) {
  const std::string text = "quilo://pair?code=K7QX92";
  auto lines = *qrLines(text, false);
  std::string plain = *QRText(text, false);
  std::string console;
  for (const auto& l : lines) console += "  \x1b[97;40m" + l + "\x1b[0m\n";
  std::ostringstream out;
  ASSERT_TRUE(WriteQR(out, text));
  EXPECT_EQ(out.str(), console);
  std::string want = "  " + lines[0];
  for (size_t i = 1; i < lines.size(); ++i) want += "\n  " + lines[i];
  EXPECT_EQ(plain, want + "\n");

  auto tooLong = QRText(std::string(core::kQRMaxBytes + 1, 'a'), false);
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(tooLong.error().Message().starts_with("qr: ")) << tooLong.error().Message();
  std::ostringstream unused;
  EXPECT_FALSE(WriteQR(unused, std::string(core::kQRMaxBytes + 1, 'a')));
  EXPECT_EQ(unused.str(), "");
}

// The drawings of pairing URIs for a range of relay addresses and server names, from a short
// loopback relay to a long address behind a path and a long Cyrillic server name.
TEST(QRDrawing, PhoneReadsEveryDrawing) {
  testing::Peer peer("relay");
  struct Case {
    std::string relay, server;
  } cases[] = {
      {"http://127.0.0.1:8080", "a@PC"},
      {"https://relay.example.com", "alice@WS-0042"},
      {"https://relay.quilo-id.example.org:8443/tenant/acme-industries",
       "administrator@"
       "SRV-FILES-01"},
      {"https://relay.example.com", "бухгалтер@Бухгалтерия-Главный-Офис"},
      {"https://relay-eu-west-3.internal.corp.example.com/quilo/relay/v1/tenants/"
       "0f3c9a2e-7d41-4b8e-9c55-1a2b3c4d5e6f",
       std::string(64, 'u') + "@" + std::string(63, 'h')},
      {"https://relay.example.com/" + std::string(400, 'p'), "Администратор@Сервер-баз-данных"},
  };
  std::set<int> versions;
  for (const auto& c : cases) {
    std::string uri = PairingURI(c.relay, "K7QX92MD", c.server, kSecret, kOfflinePub);
    versions.insert(core::EncodeQR(uri)->Version);
    std::ostringstream console;
    ASSERT_TRUE(WriteQR(console, uri));
    for (const std::string& screen : {console.str(), *QRText(uri, false), *QRText(uri, true)}) {
      auto read = peer.control("POST", "scan", {{"screen", screen}});
      ASSERT_EQ(read["texts"].size(), 1u) << uri;
      EXPECT_EQ(read["texts"][0].get<std::string>(), uri);
    }
  }
  EXPECT_GE(versions.size(), 5u);
  EXPECT_GE(*versions.rbegin(), 15);
}

}  // namespace
}  // namespace quilo::agent
