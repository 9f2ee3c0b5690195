// The session queries behind SessionInfo: the system's answer for one information class as
// raw bytes (implemented per OS), and the reading of those bytes, which is the same on both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "winlogon/pipe.h"

namespace quilo::winlogon {

// Information classes of the session query.
inline constexpr int kClientAddressClass = 14;
inline constexpr int kClientProtocolClass = 16;

// The system's answer for one information class of a session, copied.
core::Result<std::string> querySession(uint32_t id, int infoClass);

// A session from the bytes of its protocol answer and, for a remote one, of its address
// answer (none when that query failed).
core::Result<Session> sessionFromAnswers(uint32_t id, std::string_view protocol,
                                         std::optional<std::string_view> address);

}  // namespace quilo::winlogon
