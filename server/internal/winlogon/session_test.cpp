/*
 * Feeds made-up protocol and address answers to sessionFromAnswers and checks the session it
 * returns, with no real Windows session involved.
 */
#include "winlogon/session.h"

#include <gtest/gtest.h>

namespace quilo::winlogon {
namespace {

// The address answer: family (4 bytes, little-endian), two bytes, then the address bytes.
std::string addressAnswer(uint32_t family, std::initializer_list<int> bytes) {
  // Bytes that are not filled stay zero, and the size is the smallest that the reader accepts.
  std::string a(24, '\0');
  for (int i = 0; i < 4; ++i) a[i] = static_cast<char>(family >> (8 * i));
  size_t at = 6;
  for (int b : bytes) a[at++] = static_cast<char>(b);
  return a;
}

TEST(SessionInfo, ReadsProtocolAndClientAddress) {
  // The length is given because the strings hold zero bytes, at which a plain literal would end.
  const std::string rdp("\x02\x00", 2), console("\x00\x00", 2);
  const std::string v6 =
      addressAnswer(23, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  // An address cut to 23 bytes or of an unknown family still leaves the session remote, only
  // without an address; with the protocol bytes 02 01 even a good address is ignored.
  struct {
    std::string protocol;
    std::optional<std::string> address;
    bool remote;
    std::string addr;
  } cases[] = {
      {console, std::nullopt, false, ""},
      {std::string("\x02\x01", 2), addressAnswer(2, {10, 0, 0, 7}), false, ""},
      {rdp, addressAnswer(2, {10, 0, 0, 7}), true, "10.0.0.7"},
      {rdp, v6, true, "2001:db8::1"},
      {rdp, std::nullopt, true, ""},
      {rdp, addressAnswer(2, {10, 0, 0, 7}).substr(0, 23), true, ""},
      {rdp, addressAnswer(6, {1, 2, 3, 4}), true, ""},
  };
  for (const auto& c : cases) {
    auto s = sessionFromAnswers(7, c.protocol, c.address);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->ID, 7u);
    EXPECT_EQ(s->Remote, c.remote) << c.addr;
    EXPECT_EQ(s->ClientAddr, c.addr);
  }
  // One byte cannot hold the 16-bit protocol number, so this is an error and not a console
  // session.
  auto shortAnswer = sessionFromAnswers(7, std::string("\x02", 1), std::nullopt);
  ASSERT_FALSE(shortAnswer);
  EXPECT_EQ(shortAnswer.error().Message(), "WTSClientProtocolType: 1 bytes");
}

}  // namespace
}  // namespace quilo::winlogon
