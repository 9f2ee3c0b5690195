// The client's side of the logon conversation, as the logon tile speaks it: the version probe
// (PING) and a whole logon (BEGIN, an ANSWER for every PROMPT, INFO texts collected, the one
// RESULT). For tests, benchmarks and the channel probe; the module has its own client.
//
//   auto conn = winlogon::Dial(ctx, winlogon::kPipeName);
//   auto out = winlogon::RunLogon(ctx, *conn, {.Session = 1, .Usage = "logon", .User = "alice"},
//                                 [](std::string_view prompt) { return std::string("42"); });
//   // out->Result == "allow"
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "winlogon/protocol.h"

namespace quilo::winlogon {

// Sends "PING 1" and returns the version of the PONG answer, unescaped.
core::Result<std::string> RequestVersion(const core::Context& ctx, Stream& conn);

// How a logon ended, and what the service showed on the way.
struct LogonOutcome {
  std::string Result;  // "allow", "password" or "deny"
  std::string Text;    // the text of a deny, unescaped
  std::vector<std::string> Infos;
  std::vector<std::string> Prompts;
};

// Holds one logon: sends the BEGIN line and answers every PROMPT with answer(prompt text)
// until the RESULT. A line the protocol does not define is an error.
using AnswerFn = std::function<std::string(std::string_view prompt)>;
core::Result<LogonOutcome> RunLogon(const core::Context& ctx, Stream& conn, const Begin& begin,
                                    const AnswerFn& answer);

}  // namespace quilo::winlogon
