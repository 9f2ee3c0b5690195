// Push approval: one login request per phone through the relay, long-polled in a task per
// phone (a single phone's in the caller's task) under one shared deadline, the first approval
// or denial wins. An approval counts only with the phone's valid signature over the very
// request that was sent.
#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "agent/bundle.h"
#include "agent/decision.h"
#include "agent/decision_rules.h"
#include "core/encoding.h"
#include "core/format.h"
#include "core/queue.h"
#include "protocol/codes.h"
#include "protocol/crypto.h"
#include "protocol/signed.h"

namespace quilo::agent {
namespace {

using namespace std::chrono_literals;

constexpr auto kCreateLimit = 8s;
constexpr auto kFirstRetryPause = 1s;
constexpr auto kLongestRetryPause = 8s;
constexpr size_t kNonceBytes = 24;
// The longest wait the clock can hold with room to spare (about 146 years): a longer
// configured wait is cut to it rather than overflowing into a deadline already past.
constexpr auto kLongestWait =
    std::chrono::duration_cast<std::chrono::seconds>(core::Clock::duration::max()) / 2;

// What one phone's task reports.
struct phoneOutcome {
  Result result = Result::Failed;
  std::string device;
  std::string certID;
  std::optional<core::Error> error;
  std::string number;
  bool security = false;  // an approval arrived with a bad signature
};

// What every phone's request shares.
struct pushRequest {
  const Client& client;
  const Logf& logf;
  const Login& login;
  std::string host;
  int64_t ttlSeconds;
};

phoneOutcome failedWith(const Enrollment& e, Result r, core::Error err) {
  return phoneOutcome{r, e.DeviceName, e.CertID, std::move(err), "", false};
}

// One phone: create the request, then poll until it is answered, expires, or ctx ends.
phoneOutcome waitForPhone(const core::Context& ctx, const pushRequest& p, const Enrollment& e) {
  phoneOutcome out{Result::Failed, e.DeviceName, e.CertID, std::nullopt, "", false};
  auto random = protocol::RandomBytes(kNonceBytes);
  if (!random) return failedWith(e, Result::Failed, random.error());
  CreateLoginRequest req;
  req.User = p.login.User;
  req.Host = p.host;
  req.RemoteAddr = p.login.RemoteAddr;
  req.Service = p.login.Service;
  req.Nonce = core::Base64URLEncode(*random);
  req.TTLSeconds = p.ttlSeconds;
  req.NumberMatch = p.login.NumberMatch;

  auto created = p.client.CreateLogin(ctx.WithTimeout(kCreateLimit), e.LinkToken, req);
  if (!created)
    return failedWith(e, relayRefused(created.error()) ? Result::Failed : Result::RelayUnreachable,
                      created.error());

  core::Clock::duration pause = kFirstRetryPause;
  for (;;) {
    auto status = p.client.LoginStatus(ctx, e.LinkToken, created->RequestID);
    if (ctx.Done()) {
      out.result = Result::TimedOut;
      return out;
    }
    if (!status) {
      if (relayRefused(status.error())) return failedWith(e, Result::Failed, status.error());
      p.logf(core::Sprintf("relay error, retrying: %v", status.error()));
      if (!core::Sleep(ctx, pause)) {
        out.result = Result::TimedOut;
        return out;
      }
      pause = std::min<core::Clock::duration>(pause * 2, kLongestRetryPause);
      continue;
    }
    const std::string& s = status->Status;
    if (s == "pending") continue;
    if (s == "expired") {
      out.result = Result::TimedOut;
      return out;
    }
    if (s == "denied") {
      out.result = Result::Denied;
      return out;
    }
    if (s == "approved") {
      protocol::SigningRequest signed_{created->RequestID, req.Nonce,      e.LinkID,   req.User,
                                       req.Host,           req.RemoteAddr, req.Service};
      auto ok = protocol::VerifySignature(e.PublicKey, protocol::SigningPayload("approve", signed_),
                                          status->Signature);
      if (!ok) {
        p.logf(
            core::Sprintf("SECURITY: relay reported approval with bad signature for %s on %q: %v",
                          req.User, e.DeviceName, ok.error()));
        out = failedWith(e, Result::Failed, ok.error());
        out.security = true;
        return out;
      }
      out.result = Result::Approved;
      out.number = protocol::MatchNumber(status->Signature);
      return out;
    }
    return failedWith(e, Result::Failed, core::Errorf("unexpected status %q", s));
  }
}

void setPhoneTrace(Trace* t, const phoneOutcome& o) {
  if (!t) return;
  t->Method = "phone";
  t->Device = o.device;
  t->CertID = o.certID;
}

// The phone tasks of one push. The shared context is cancelled before the tasks are joined,
// on every way out, so none outlives the push.
struct phoneTasks {
  core::Context ctx;
  std::vector<std::jthread> threads;
  ~phoneTasks() { ctx.Cancel(); }
};

}  // namespace

std::string_view String(Result r) {
  switch (r) {
    case Result::Approved:
      return "approved";
    case Result::Denied:
      return "denied";
    case Result::TimedOut:
      return "timed out";
    case Result::NotEnrolled:
      return "not enrolled";
    case Result::Failed:
      return "failed";
    case Result::RelayUnreachable:
      return "relay unreachable";
  }
  return "failed";
}

bool NeedsOffline(Result r) { return r == Result::TimedOut || r == Result::RelayUnreachable; }

PushOutcome Authenticate(const core::Context& ctx, Config& config, const Client& client,
                         const Logf& logf, Login login) {
  auto phones = Devices(config, login.User, timeNow({}));
  if (!phones) return PushOutcome{Result::Failed, "", phones.error()};
  if (phones->empty()) return PushOutcome{Result::NotEnrolled, "", std::nullopt};

  const auto wait = config.Timeout();
  const pushRequest request{client, logf, login, config.Host(), wait.count()};
  core::Queue<phoneOutcome> outcomes(phones->size());
  phoneTasks tasks{ctx.WithTimeout(std::min(wait, kLongestWait)), {}};
  if (phones->size() == 1) {
    // One phone: its wait runs in this task, no other needs starting.
    outcomes.Push(waitForPhone(tasks.ctx, request, phones->front()));
  } else {
    for (const Enrollment& e : *phones)
      tasks.threads.emplace_back([&request, &outcomes, &e, shared = tasks.ctx] {
        outcomes.Push(waitForPhone(shared, request, e));
      });
  }

  bool timedOut = false, unreachable = false, security = false;
  std::vector<core::Error> errors;
  for (size_t i = 0; i < phones->size(); ++i) {
    // Every task puts exactly one outcome, and ends soon after the shared context does.
    phoneOutcome o = *outcomes.Pop(core::Context::Background());
    switch (o.result) {
      case Result::Approved:
        logf(core::Sprintf("login %s from %s approved on %q", login.User, login.RemoteAddr,
                           o.device));
        setPhoneTrace(login.trace, o);
        return PushOutcome{Result::Approved, o.number, std::nullopt};
      case Result::Denied:
        logf(
            core::Sprintf("login %s from %s denied on %q", login.User, login.RemoteAddr, o.device));
        setPhoneTrace(login.trace, o);
        if (login.trace) login.trace->Reason = "отклонено на телефоне";
        return PushOutcome{Result::Denied, "", std::nullopt};
      case Result::TimedOut:
        timedOut = true;
        break;
      case Result::RelayUnreachable:
        unreachable = true;
        errors.push_back(core::Errorf("%s: %w", o.device, *o.error));
        break;
      default:
        if (o.error) errors.push_back(core::Errorf("%s: %w", o.device, *o.error));
        security = security || o.security;
        break;
    }
  }
  std::optional<core::Error> joined;
  if (!errors.empty()) joined = core::Join(std::move(errors));
  Result r = security      ? Result::Failed
             : timedOut    ? Result::TimedOut
             : unreachable ? Result::RelayUnreachable
                           : Result::Failed;
  return PushOutcome{r, "", std::move(joined)};
}

}  // namespace quilo::agent
