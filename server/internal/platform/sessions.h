// Terminal Services session queries of the local computer (WTSQuerySessionInformationW on the
// current server): the answer's bytes as Windows gives them, for the callers that read the
// client protocol type (two bytes, little-endian: 2 is RDP) and the WTS_CLIENT_ADDRESS record
// (24 bytes: the address family, then the address), and the user and domain names as text.
// Errors are the system's, without context, for the caller to put its own in front. The
// Linux build answers from $QUILO_SYSROOT/sessions.json.
//
//   auto proto = platform::QuerySessionBytes(id, platform::SessionInfoClass::ClientProtocolType);
//   if (!proto) return core::Errorf("WTSQuerySessionInformation(%d, %d): %w", id, 16,
//   proto.error());
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace quilo::platform {

// The WTS_INFO_CLASS numbers.
enum class SessionInfoClass : uint32_t {
  UserName = 5,
  DomainName = 7,
  ClientAddress = 14,
  ClientProtocolType = 16,
};

// The raw answer (for UserName and DomainName: UTF-16LE with its terminating zero).
core::Result<std::vector<uint8_t>> QuerySessionBytes(uint32_t session, SessionInfoClass cls);

// UserName or DomainName as UTF-8 text.
core::Result<std::string> QuerySessionText(uint32_t session, SessionInfoClass cls);

}  // namespace quilo::platform
