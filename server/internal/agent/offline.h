// The emergency offline logon: when no phone could be reached, the user types the challenge
// shown here into the phone application and types back the eight-digit code it computes from
// the offline secret shared with this machine. No network is involved; the attempt guard
// counts every typed code and locks the path after too many wrong ones.
#pragma once

#include "agent/config.h"
#include "agent/decision.h"

namespace quilo::agent {

// Seconds a challenge may be answered, and the codes accepted for one challenge.
inline constexpr int64_t kChallengeSeconds = 120;
inline constexpr int kOfflineAttempts = 3;

// Runs the offline logon after the push ended with `reason` (timed out or relay unreachable).
// Approved when a typed code matched; Denied without usable phone, when locked, or after three
// wrong codes; TimedOut when the answer came after the challenge expired; Failed when the
// phones, the guard, the random source or the conversation failed. Fills login.trace.
Result OfflineLogin(Config& config, const Login& login, Conversation& conv, Result reason,
                    const Logf& logf, const Now& now = {});

}  // namespace quilo::agent
