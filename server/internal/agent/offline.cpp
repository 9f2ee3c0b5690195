/*
 * Takes one emergency logon from a user name to a Result. The user's phones are loaded and reduced
 * to those that can compute a code, the guard is asked whether the path is already locked, and
 * only then is a single challenge drawn and shown. Each typed answer passes the deadline, then the
 * guard's counter, then the comparison with the remaining phones. The guard's record is shared
 * with other logons running at the same time, so counting has to stay ahead of comparing. Errors
 * from the phones, the guard, the random source or the conversation end in Failed, never in
 * Approved.
 */
#include "agent/offline.h"

#include <vector>

#include "agent/bundle.h"
#include "agent/decision_rules.h"
#include "agent/guard.h"
#include "core/encoding.h"
#include "core/format.h"
#include "protocol/codes.h"
#include "protocol/crypto.h"

namespace quilo::agent {
namespace {

constexpr const char* kLockedBefore =
    "Аварийный вход временно заблокирован: слишком много неверных кодов. Попробуйте позже.";
constexpr const char* kLockedNow =
    "Аварийный вход временно заблокирован: слишком много неверных кодов.";

// A phone that can answer a challenge.
struct cand {
  std::string secret;  // 32 bytes
  Enrollment e;
};

// The phones with a readable offline secret and a server name, in their order.
std::vector<cand> candidates(const std::vector<Enrollment>& phones, std::string_view user,
                             const Logf& logf) {
  std::vector<cand> out;
  for (const Enrollment& e : phones) {
    // Manual pairing stores an empty secret, so such a phone is skipped without a log line. A
    // secret that is present but does not decode to 32 bytes is logged.
    if (e.OfflineSecret.empty() || e.ServerName.empty()) continue;
    auto secret = core::Base64Decode(e.OfflineSecret);
    if (!secret || secret->size() != 32) {
      logf(core::Sprintf("offline user=%s link=%s: bad offline secret", user, e.LinkID));
      continue;
    }
    out.push_back(cand{std::move(*secret), e});
  }
  return out;
}

std::string promptText(int attempt, Result reason, std::string_view challenge) {
  // The first prompt explains the procedure; later ones repeat the same challenge with the attempt
  // number, such as "попытка 2 из 3". Any reason other than RelayUnreachable reads as a phone that
  // did not answer.
  if (attempt == 1)
    return core::Sprintf(
        "%s Аварийный вход: в Quilo ID откройте «Аварийный вход», введите вызов %s и код из "
        "приложения.",
        reason == Result::RelayUnreachable ? "Нет связи с relay." : "Телефон не ответил.",
        challenge);
  return core::Sprintf("Неверный код (попытка %d из %d). Вызов: %s\nКод из приложения: ", attempt,
                       kOfflineAttempts, challenge);
}

}  // namespace

Result OfflineLogin(Config& config, const Login& login, Conversation& conv, Result reason,
                    const Logf& logf, const Now& now) {
  const std::string& user = login.User;
  const std::string& addr = login.RemoteAddr;
  auto phones = Devices(config, user, timeNow(now));
  if (!phones) {
    logf(core::Sprintf("offline user=%s: %v", user, phones.error()));
    return Result::Failed;
  }
  const std::vector<cand> cands = candidates(*phones, user, logf);
  if (cands.empty()) {
    logf(core::Sprintf("offline user=%s: no phone paired for offline login", user));
    // An earlier reason is kept, because the trace takes this text only while its Reason is empty.
    if (login.trace && login.trace->Reason.empty())
      login.trace->Reason = "нет связи с телефоном, аварийный вход недоступен";
    (void)conv.Info(
        "Нет связи с телефоном, а аварийный вход для этого пользователя не настроен (нужно "
        "повторное сопряжение: quilo pair).");
    return Result::Denied;
  }

  const guard g = newGuard(config.guardPath(), config.guardCommits);
  auto locked = g.offlineLocked(user, addr, timeNow(now));
  if (!locked) {
    logf(core::Sprintf("offline user=%s: guard: %v", user, locked.error()));
    return Result::Failed;
  }
  // An empty string means the path is open; otherwise the text says which limit was reached. It
  // goes to the log only, and the user sees a message without counts.
  if (!locked->empty()) {
    logf(
        core::Sprintf("SECURITY: offline login for %s from %s is locked: %s", user, addr, *locked));
    (void)conv.Info(kLockedBefore);
    return Result::Denied;
  }

  auto challenge = protocol::NewChallenge();
  if (!challenge) {
    logf(core::Sprintf("offline: %v", challenge.error()));
    return Result::Failed;
  }
  // Set once for all three attempts, so a wrong code does not buy more time. A challenge issued at
  // second 1000 accepts answers up to and including 1120.
  const int64_t deadline = timeNow(now) + kChallengeSeconds;
  const std::string shown = protocol::FormatChallenge(*challenge);
  logf(core::Sprintf("offline login for %s from %s: %s, challenge issued", user, addr,
                     String(reason)));

  for (int k = 1; k <= kOfflineAttempts; ++k) {
    auto answer = conv.Prompt(promptText(k, reason, shown));
    if (!answer) {
      logf(core::Sprintf("offline user=%s: conversation: %v", user, answer.error()));
      return Result::Failed;
    }
    // A right code typed too late is refused: the time is checked before the answer.
    const int64_t at = timeNow(now);
    if (at > deadline) {
      logf(core::Sprintf("offline user=%s: challenge expired", user));
      (void)conv.Info("Время вызова истекло.");
      return Result::TimedOut;
    }
    // The code counts against the limits before it is compared, so that logons running at
    // the same moment cannot together try more codes than the limits allow.
    auto attempt = g.offlineAttempt(user, addr, at);
    // Without a recorded attempt the code must not be compared, or it would escape the limits.
    if (!attempt) {
      logf(core::Sprintf("offline user=%s: guard: %v", user, attempt.error()));
      return Result::Failed;
    }
    // Another logon may have used up the limit since the check before the challenge, so the lock
    // is looked at again here.
    if (!attempt->locked.empty()) {
      logf(core::Sprintf("SECURITY: offline login for %s from %s locked: %s", user, addr,
                         attempt->locked));
      (void)conv.Info(kLockedNow);
      return Result::Denied;
    }
    const std::string typed = protocol::NormalizeOfflineCode(*answer);
    // Link ID and server name enter the code along with the secret, so it is computed anew for
    // each phone. One typed code is one attempt, however many phones it is compared with.
    for (const cand& c : cands) {
      if (!protocol::ConstantTimeEqual(
              protocol::OfflineCode(c.secret, *challenge, c.e.ServerName, c.e.LinkID), typed))
        continue;
      // Taking back the count is bookkeeping: if it fails, the right code still logs the user in.
      if (auto r = g.offlineRight(user, addr, at); !r)
        logf(core::Sprintf("offline user=%s: guard: %v", user, r.error()));
      logf(core::Sprintf("offline login %s from %s approved with code from %q (link %s)", user,
                         addr, c.e.DeviceName, c.e.LinkID));
      if (login.trace) {
        login.trace->Method = "offline";
        login.trace->Device = c.e.DeviceName;
        login.trace->CertID = c.e.CertID;
      }
      return Result::Approved;
    }
    logf(core::Sprintf(
        "SECURITY: offline login %s from %s: wrong code (attempt %d/%d, %d failures from this "
        "address in the last hour)",
        user, addr, k, kOfflineAttempts, attempt->count));
    // A guard that cannot be read here counts as open; counting the next code fails closed.
    auto after = g.offlineLocked(user, addr, timeNow(now));
    // Ends the logon as soon as this code fills the limit: with eight earlier failures, the second
    // wrong code makes ten and no third prompt follows.
    if (after && !after->empty()) {
      logf(core::Sprintf("SECURITY: offline login for %s from %s locked: %s", user, addr, *after));
      (void)conv.Info(kLockedNow);
      return Result::Denied;
    }
  }
  return Result::Denied;
}

}  // namespace quilo::agent
