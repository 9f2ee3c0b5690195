// The channel probe: proves that a logon through the tile can reach the service, without
// logging anybody on. Ping opens the logon pipe as the module does, makes sure that a
// LocalSystem process serves it, and asks the service for its version.
//
//   auto v = winlogon::Ping(ctx.WithTimeout(std::chrono::seconds(10)));
//   // "служба Quilo ID не отвечает: …" when nothing serves the pipe
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace quilo::winlogon {

// Time for the PING line and the answer together, and the most bytes of the answer read.
inline constexpr std::chrono::seconds kPingIOLimit{5};
inline constexpr size_t kPingMaxAnswer = 256;

// The version of the service on the logon pipe (name: the pipe, kPipeName for the product).
core::Result<std::string> Ping(const core::Context& ctx, std::string_view name);

// Reads "PONG <number> <word>" as a scan of the answer's bytes does: the number and the word,
// or nullopt when the bytes do not have that form.
struct pong {
  int64_t version = 0;
  std::string word;
};
std::optional<pong> scanPong(std::string_view answer);

}  // namespace quilo::winlogon
