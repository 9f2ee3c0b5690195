// The decision on one logon attempt and the types it shares with its callers: the push
// approval's Result, Login and Trace, the Verdict, the Conversation through which the decision
// talks to the user, and the log and clock functions. HandleAuth decides one Windows logon;
// Authenticate asks the user's phones; ReportLogin hands the outcome to the event journal.
//
//   agent::Trace trace;
//   agent::Login login{.User = "alice", .RemoteAddr = "console", .Service = "windows",
//                      .trace = &trace};
//   agent::Verdict v = agent::HandleAuth(ctx, config, client, conv, logf, login);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/config.h"
#include "agent/relay.h"
#include "core/context.h"
#include "core/error.h"

namespace quilo::agent {

// The caller's log function: one finished line (formatted with core::Sprintf), safe to call
// from several tasks at once.
using Logf = std::function<void(const std::string&)>;
// The clock: seconds since 1970-01-01 UTC. An empty function stands for the system clock.
using Now = std::function<int64_t()>;

// The outcome of a push approval.
enum class Result { Approved = 0, Denied = 1, TimedOut = 2, NotEnrolled = 3, Failed = 4,
                    RelayUnreachable = 5 };
std::string_view String(Result r);
// True for the outcomes in which the offline logon may take over.
bool NeedsOffline(Result r);

// How a logon was decided, for the event journal.
struct Trace {
  std::string Method;
  std::string Device;
  std::string CertID;
  std::string Reason;
};

// One logon attempt, passed by value.
struct Login {
  std::string User;
  std::string RemoteAddr;  // "console", a client address, "rdp" or "quilo test"
  std::string Service;     // "windows", "windows-rdp", "windows-unlock" or "test"
  bool NumberMatch = false;
  Trace* trace = nullptr;  // written by the collecting caller only; may be null
};

// What Authenticate returns: the result, the two-digit number with Approved, and the joined
// errors of the phones (possible with every result but Approved and Denied).
struct PushOutcome {
  agent::Result result = agent::Result::Failed;
  std::string number;
  std::optional<core::Error> error;
};

// Asks every phone that may approve the user, waits for the first approval or denial, and
// verifies the approving phone's signature. Every task it starts has ended when it returns.
PushOutcome Authenticate(const core::Context& ctx, Config& config, const Client& client,
                         const Logf& logf, Login login);

// The decision on a logon.
enum class Verdict { Allow = 0, Deny = 1, Password = 2 };
// "allow", "deny" or "authinfo unavailable".
std::string_view String(Verdict v);

// The user at the logon screen, as the decision sees them. Implemented by the logon channel
// (and by tests and the test command).
class Conversation {
 public:
  virtual ~Conversation() = default;
  // Shows a text.
  virtual core::Result<> Info(std::string_view text) = 0;
  // Asks a question and waits for the answer (under the conversation's own context).
  virtual core::Result<std::string> Prompt(std::string_view text) = 0;
};

// Decides one Windows logon. ctx is the conversation's context: when it ends, every wait for
// a phone or an answer ends with it. login.NumberMatch is replaced by the decision.
Verdict HandleAuth(const core::Context& ctx, Config& config, const Client& client,
                   Conversation& conv, const Logf& logf, Login login, const Now& now = {});

// Records the decided logon in the journal of a portal-managed machine and, when the portal
// was reachable during this logon, uploads the journal at once (within 2 seconds).
void ReportLogin(Config& config, std::string_view user, std::string_view remoteAddr,
                 std::string_view service, const Trace* trace, Verdict verdict,
                 const Logf& logf);

}  // namespace quilo::agent
