/*
 * Finds out whether a Windows session is a Remote Desktop one and from which address. SessionInfo
 * asks the system for the raw answers, and sessionFromAnswers reads the bytes without calling the
 * system, so it can be tested with made-up answers. A missing protocol answer is an error, but a
 * missing address only leaves ClientAddr empty.
 */
#include "winlogon/session.h"

#include "core/format.h"
#include "core/ip.h"
#include "platform/accounts.h"
#include "platform/sessions.h"

namespace quilo::winlogon {
namespace {

constexpr uint16_t kProtocolRDP = 2;
constexpr uint32_t kFamilyIPv4 = 2;
constexpr uint32_t kFamilyIPv6 = 23;
constexpr size_t kAddressAnswer = 24;  // family (4 bytes) and 20 address bytes

// Needs at least 4 bytes. The casts keep a byte of 0x80 or more from being sign-extended, and the
// top byte is widened to unsigned before the shift so that it cannot overflow an int.
uint32_t le32(std::string_view b) {
  return static_cast<uint8_t>(b[0]) | static_cast<uint8_t>(b[1]) << 8 |
         static_cast<uint8_t>(b[2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(b[3])) << 24;
}

// The standard text form of 4 or 16 address bytes.
std::string ipText(std::string_view b) {
  core::IP ip;
  size_t at = 0;
  // An IPv4 address is stored in its IPv6-mapped form, ::ffff:a.b.c.d, so its four bytes start at
  // index 12.
  if (b.size() == 4) {
    ip.bytes[10] = ip.bytes[11] = 0xff;
    at = 12;
  }
  for (char c : b) ip.bytes[at++] = static_cast<uint8_t>(c);
  return ip.String();
}

}  // namespace

core::Result<Session> sessionFromAnswers(uint32_t id, std::string_view protocol,
                                         std::optional<std::string_view> address) {
  if (protocol.size() < 2)
    return core::Fail(core::Errorf("WTSClientProtocolType: %d bytes", protocol.size()));
  Session s;
  s.ID = id;
  // Little-endian: the bytes 02 00 give 2, but 02 01 give 258, which is not RDP.
  uint16_t type = static_cast<uint16_t>(static_cast<uint8_t>(protocol[0]) |
                                        static_cast<uint8_t>(protocol[1]) << 8);
  if (type != kProtocolRDP) return s;
  s.Remote = true;
  if (!address || address->size() < kAddressAnswer) return s;
  // The address starts at offset 6, after the family and two more bytes; the longest one ends at
  // 22, within the 24 checked above.
  uint32_t family = le32(*address);
  if (family == kFamilyIPv4)
    s.ClientAddr = ipText(address->substr(6, 4));
  else if (family == kFamilyIPv6)
    s.ClientAddr = ipText(address->substr(6, 16));
  return s;
}

core::Result<Session> SessionInfo(uint32_t id) {
  using platform::SessionInfoClass;
  auto query = [id](SessionInfoClass cls) -> core::Result<std::string> {
    auto bytes = platform::QuerySessionBytes(id, cls);
    if (!bytes)
      return core::Fail(core::Errorf("WTSQuerySessionInformation(%d, %d): %w", id,
                                     static_cast<uint32_t>(cls), bytes.error()));
    return std::string(bytes->begin(), bytes->end());
  };
  auto protocol = query(SessionInfoClass::ClientProtocolType);
  if (!protocol) return core::Fail(protocol.error());
  // The first pass only tells whether the session is remote, so the address is not queried for a
  // console.
  auto s = sessionFromAnswers(id, *protocol, std::nullopt);
  if (!s || !s->Remote) return s;
  auto address = query(SessionInfoClass::ClientAddress);
  if (!address) return s;  // a remote session without a known client address
  return sessionFromAnswers(id, *protocol, *address);
}

bool processIsSystem(uint32_t pid) { return platform::ProcessIsLocalSystem(pid); }

}  // namespace quilo::winlogon
