// The stand-in of Terminal Services session queries: $QUILO_SYSROOT/sessions.json,
//   {"sessions": {"<id>": {"protocol": 0 or 2, "client_address": "...", "user": "...",
//                          "domain": "..."}}}
// Without the file every session is a console session with no user; with it, an id missing
// from it fails with kErrorSessionNotFound (7022). protocol 2 is RDP, 0 the console.
//
//   auto s = winsim::QuerySession(id);
//   bool remote = s && s->protocol == winsim::kProtocolRdp;
//   std::vector<uint8_t> addr = winsim::ClientAddressBytes(*s);   // WTS_CLIENT_ADDRESS
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "winsim/error.h"

namespace winsim {

inline constexpr uint16_t kProtocolConsole = 0;
inline constexpr uint16_t kProtocolRdp = 2;

struct SessionInfo {
  uint32_t id = 0;
  uint16_t protocol = kProtocolConsole;
  std::string client_address;  // IPv4 or IPv6 text, empty for none
  std::string user;
  std::string domain;
};

Result<SessionInfo> QuerySession(uint32_t id);

// The 24 bytes WTSQuerySessionInformation gives for WTSClientAddress: the address family
// (little-endian 32 bits: 2 IPv4, 23 IPv6, 0 none) and 20 address bytes, the IPv4 address at
// offsets 6..9 and the IPv6 address at offsets 6..21 of the whole.
std::vector<uint8_t> ClientAddressBytes(const SessionInfo& session);

// The listed sessions by id (none without the file).
Result<std::vector<SessionInfo>> ListSessions();

// Adds or replaces a session (`winsim session add`). kErrorInvalidParameter for a protocol
// other than 0 or 2 or an address that is not IPv4 or IPv6 text.
Result<void> AddSession(const SessionInfo& session);
// kErrorSessionNotFound when it is not listed.
Result<void> RemoveSession(uint32_t id);

// The session of the calling process (ProcessIdToSessionId of itself): $QUILO_SESSION when it
// holds a decimal number, else 1, the first console session.
uint32_t CurrentSessionId();

}  // namespace winsim
