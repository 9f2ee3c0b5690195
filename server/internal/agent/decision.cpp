// The decision on one Windows logon: the user's portal policy, users without a phone, the
// attempt guard, the push with or without number matching, and the offline logon when no
// phone can be reached. Refusals are counted by the guard under the logon's guard key.
#include "agent/decision.h"

#include <chrono>
#include <thread>

#include "agent/bundle.h"
#include "agent/decision_rules.h"
#include "agent/guard.h"
#include "agent/journal.h"
#include "agent/offline.h"
#include "core/format.h"
#include "core/queue.h"
#include "core/strings.h"
#include "protocol/codes.h"
#include "protocol/crypto.h"

namespace quilo::agent {
namespace {

using namespace std::chrono_literals;

// These two serve the log line in recordFailure; the counting itself is done by the guard.
constexpr auto kFailWindow = 15min;
constexpr int64_t kBlockAfter = 5;
constexpr auto kUploadLimit = 2s;

constexpr const char* kNumberPrompt =
    "Подтвердите вход в Quilo ID на телефоне и введите число, которое он покажет.\nНет связи у "
    "телефона — оставьте поле пустым: будет аварийный вход.";
constexpr const char* kNumberAgain = "Введите число, которое показал телефон: ";

// Sets how the logon was decided when no phone took part.
void setTrace(Trace* t, std::string method, std::string reason) {
  if (!t) return;
  t->Method = std::move(method);
  t->Device.clear();
  t->CertID.clear();
  t->Reason = std::move(reason);
}

// Sets the reason unless one was given already.
void setReason(Trace* t, std::string reason) {
  if (t && t->Reason.empty()) t->Reason = std::move(reason);
}

// One logon's decision: the effective configuration and what is logged and counted.
class decision {
 public:
  // login has been moved from once login_ is set, so everything after reads login_. key_ may use
  // it because login_ is declared earlier.
  decision(const core::Context& ctx, Config& config, const Client& client, Conversation& conv,
           const Logf& logf, Login login, const Now& now)
      : ctx_(ctx),
        client_(client),
        conv_(conv),
        logf_(logf),
        login_(std::move(login)),
        now_(now),
        key_(guardKey(login_)) {
    // The portal policy is applied first, because NumberMatch has to follow the number-matching
    // setting that results from it. Whatever the caller put into NumberMatch is lost.
    PolicyConfig p = withPortalPolicy(config, login_.User, timeNow(now_));
    config_ = std::move(p.config);
    policy_ = std::move(p.policy);
    login_.NumberMatch = wantNumberMatch(config_, login_.Service);
  }

  Verdict run();

 private:
  template <class... A>
  void log(std::string_view format, const A&... args) const {
    logf_(core::Sprintf(format, args...));
  }
  Verdict withoutPhone();
  PushOutcome pushWithNumber(std::string& answer, bool& broken);
  Verdict approved(const PushOutcome& push, std::string answer);
  Verdict unreached(Result r);
  void recordFailure();

  const core::Context& ctx_;
  const Client& client_;
  Conversation& conv_;
  const Logf& logf_;
  Login login_;
  const Now& now_;
  const std::string key_;
  // The configuration in force for this user; the steps below read it and not the caller's.
  Config config_;
  std::optional<Policy> policy_;
};

// The order matters: a group without phones is let in before devices or the guard are looked at,
// and the guard is asked before a push goes out, so a blocked source cannot make the phone ring.
// Errors in reading the devices or the guard deny the logon without counting a failure.
Verdict decision::run() {
  const std::string& user = login_.User;
  const std::string& rhost = login_.RemoteAddr;
  // "phone-only" outweighs NoPhone: with both set, the logon goes on to the push.
  if (policy_ && policy_->NoPhone && policy_->LoginMode != "phone-only") {
    log("user=%s rhost=%s: phone is off for this server group, first factor only", user, rhost);
    setTrace(login_.trace, "first-factor", "телефон выключен в группе");
    return Verdict::Allow;
  }

  auto phones = Devices(config_, user, timeNow(now_));
  if (!phones) {
    log("user=%s rhost=%s: %v", user, rhost, phones.error());
    return Verdict::Deny;
  }
  if (phones->empty()) return withoutPhone();

  const guard g = newGuard(config_.guardPath(), config_.guardCommits);
  // Three outcomes: an error, a text with the reason for refusing, or an empty text that lets the
  // push go ahead.
  auto refusal = g.allowPush(user, key_, timeNow(now_));
  if (!refusal) {
    log("guard: %v", refusal.error());
    return Verdict::Deny;
  }
  if (!refusal->empty()) {
    log("SECURITY: login %s from %s refused without push: %s", user, rhost, *refusal);
    setReason(login_.trace, "лимит попыток: " + *refusal);
    (void)conv_.Info("Слишком много попыток входа. Попробуйте позже.");
    return Verdict::Deny;
  }

  PushOutcome push;
  std::string answer;
  if (login_.NumberMatch) {
    bool broken = false;
    push = pushWithNumber(answer, broken);
    // The conversation failed, so there is nobody to answer; the logon is denied but not counted
    // as a failed attempt.
    if (broken) return Verdict::Deny;
  } else {
    push = Authenticate(ctx_, config_, client_, logf_, login_);
  }
  // Logged before the branches, so the phones' errors are on record even when the offline logon
  // then succeeds.
  if (push.error) log("user=%s rhost=%s: %v", user, rhost, *push.error);

  if (push.result == Result::Approved) return approved(push, std::move(answer));
  if (NeedsOffline(push.result)) return unreached(push.result);
  log("user=%s rhost=%s: %s", user, rhost, String(push.result));
  // The result of Info is ignored, since the logon is refused whether or not the text could be
  // shown.
  if (push.result == Result::Denied) (void)conv_.Info("Вход отклонён на телефоне.");
  recordFailure();
  return Verdict::Deny;
}

// Reached when the user has no usable phone. Only the denial is counted by the guard; "allow" and
// "password" leave the count alone. An empty or other setting ends in the denial.
Verdict decision::withoutPhone() {
  const std::string& user = login_.User;
  if (config_.UnpairedUsers == "allow") {
    log("user=%s has no paired phone, allowed by config", user);
    setTrace(login_.trace, "unpaired", "нет телефона, пропущен по настройке unpaired_users: allow");
    return Verdict::Allow;
  }
  if (config_.UnpairedUsers == "password") {
    log("user=%s service=%s has no paired phone, falling back to the next PAM module", user,
        login_.Service);
    setTrace(login_.trace, "unpaired", "нет телефона — решает пароль");
    return Verdict::Password;
  }
  log("user=%s rhost=%s has no paired phone, denied", user, login_.RemoteAddr);
  setTrace(login_.trace, "unpaired", "нет телефона или доступа к серверу");
  recordFailure();
  return Verdict::Deny;
}

// The push runs in a task of its own while the user is asked for the number. The task's
// context is cancelled before it is joined, on every way out; it writes the trace before it
// hands over its outcome, and the trace is not touched here before that.
PushOutcome decision::pushWithNumber(std::string& answer, bool& broken) {
  struct pushTask {
    explicit pushTask(core::Context c) : ctx(std::move(c)) {}
    ~pushTask() { ctx.Cancel(); }
    core::Context ctx;
    core::Queue<PushOutcome> outcome{1};
    std::jthread thread;  // last: joined first
  } task(ctx_.WithCancel());
  // The push has to be under way before the prompt appears, because the user can type the number
  // only after the phone has shown it.
  task.thread = std::jthread([this, &task] {
    task.outcome.Push(Authenticate(task.ctx, config_, client_, logf_, login_));
  });

  auto typed = conv_.Prompt(kNumberPrompt);
  if (!typed) {
    log("user=%s rhost=%s: conversation: %v", login_.User, login_.RemoteAddr, typed.error());
    broken = true;
    return PushOutcome{};
  }
  answer = std::move(*typed);
  // Waits without ctx_ on purpose: the task pushes an outcome however Authenticate ends, and
  // task.ctx, derived from ctx_, is what ends it early. So there is a value to dereference.
  return *task.outcome.Pop(core::Context::Background());
}

// Without number matching the phone's approval is enough. With it, the typed number must equal the
// one in the outcome.
Verdict decision::approved(const PushOutcome& push, std::string answer) {
  if (!login_.NumberMatch) return Verdict::Allow;
  const std::string& user = login_.User;
  const std::string& rhost = login_.RemoteAddr;
  // The prompt allows an empty answer for a phone without connection. As the phone did approve,
  // the number is asked for once more; a second blank answer is compared as it stands.
  if (core::TrimSpace(answer).empty()) {
    auto again = conv_.Prompt(kNumberAgain);
    if (!again) {
      log("user=%s rhost=%s: conversation: %v", user, rhost, again.error());
      return Verdict::Deny;
    }
    answer = std::move(*again);
  }
  // The comparison takes the same time wherever the digits differ.
  if (protocol::ConstantTimeEqual(digitsOnly(answer), push.number)) {
    log("login %s from %s: number matched", user, rhost);
    if (login_.trace) login_.trace->Method = "number";
    return Verdict::Allow;
  }
  setReason(login_.trace, "неверное число");
  log("SECURITY: login %s from %s approved on the phone but a wrong number was entered — "
      "someone else may be trying to log in",
      user, rhost);
  (void)conv_.Info("Неверное число. Вход запрещён.");
  // A wrong number counts as a failure although the phone approved.
  recordFailure();
  return Verdict::Deny;
}

// "password" hands over without counting a failure. "challenge" runs the offline logon, and
// anything but its approval is counted and denied; with "deny" the user is not asked at all.
Verdict decision::unreached(Result r) {
  const std::string policy = config_.OfflinePolicy();
  log("user=%s rhost=%s: %s, offline policy %q", login_.User, login_.RemoteAddr, String(r), policy);
  setReason(login_.trace, r == Result::TimedOut ? "телефон не ответил" : "нет связи с relay");
  if (policy == "password") return Verdict::Password;
  if (policy == "challenge" &&
      OfflineLogin(config_, login_, conv_, r, logf_, now_) == Result::Approved)
    return Verdict::Allow;
  recordFailure();
  return Verdict::Deny;
}

// Callers deny the logon whatever happens here, so a guard error is only logged.
void decision::recordFailure() {
  auto n = newGuard(config_.guardPath(), config_.guardCommits).failed(key_, timeNow(now_));
  if (!n) {
    log("guard: %v", n.error());
    return;
  }
  // A count of 4 logs nothing; 5 and each higher count log the block.
  if (*n >= kBlockAfter)
    log("SECURITY: %s blocked for %s after %d failed logins", login_.RemoteAddr, kFailWindow, *n);
}

}  // namespace

// Reads the clock anew on each call, so the steps of one logon can see different times.
int64_t timeNow(const Now& now) {
  if (now) return now();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "ssh" here selects remote desktop: "windows-rdp" gives true, "windows" gives false. "auto" and
// "always" both reach the last line and give true.
bool wantNumberMatch(const Config& config, std::string_view service) {
  const std::string policy = config.NumberMatchingPolicy();
  if (policy == "never" || policy == "sudo") return false;
  if (policy == "ssh") return service == "windows-rdp";
  return true;
}

// Treats a typed number as an offline code is treated, after trimming the space around it.
std::string digitsOnly(std::string_view text) {
  return protocol::NormalizeOfflineCode(core::TrimSpace(text));
}

// At the console failures count per user ("alice console"), so one user's mistakes do not block
// another. Remote logons count per address, whoever the user is.
std::string guardKey(const Login& login) {
  if (login.RemoteAddr == "console") return login.User + " console";
  return login.RemoteAddr;
}

std::string_view String(Verdict v) {
  switch (v) {
    case Verdict::Allow:
      return "allow";
    case Verdict::Deny:
      return "deny";
    case Verdict::Password:
      return "authinfo unavailable";
  }
  // Reached only by a value outside the enum, which then reads as a denial.
  return "deny";
}

Verdict HandleAuth(const core::Context& ctx, Config& config, const Client& client,
                   Conversation& conv, const Logf& logf, Login login, const Now& now) {
  return decision(ctx, config, client, conv, logf, std::move(login), now).run();
}

// Records first and uploads second, so an event is in the journal before the network is tried.
// Errors are logged and do not change the verdict, which is already settled.
void ReportLogin(Config& config, std::string_view user, std::string_view remoteAddr,
                 std::string_view service, const Trace* trace, Verdict verdict, const Logf& logf) {
  if (!config.Portal) return;
  LoginEvent event;
  event.Time = timeNow({});
  event.User = user;
  event.RemoteAddr = remoteAddr;
  event.Service = service;
  // The journal says "password" where String would give "authinfo unavailable"; the other verdicts
  // keep their String form.
  event.Result = verdict == Verdict::Password ? "password" : std::string(String(verdict));
  if (trace) {
    event.Method = trace->Method;
    event.CertID = trace->CertID;
    event.Device = trace->Device;
    event.Reason = trace->Reason;
  }
  if (auto r = RecordEvent(config, std::move(event)); !r) {
    logf(core::Sprintf("portal events: %v", r.error()));
    return;
  }
  if (!PortalReachable(config)) return;
  if (auto r = FlushEvents(core::Context::Background().WithTimeout(kUploadLimit), config); !r)
    logf(core::Sprintf("portal events: %v", r.error()));
}

}  // namespace quilo::agent
