// The reading of the session queries' answers behind SessionInfo.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "winlogon/pipe.h"

namespace quilo::winlogon {

// A session from the bytes of its protocol answer and, for a remote one, of its address
// answer (none when that query failed).
core::Result<Session> sessionFromAnswers(uint32_t id, std::string_view protocol,
                                         std::optional<std::string_view> address);

}  // namespace quilo::winlogon
