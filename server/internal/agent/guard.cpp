/*
 * Limits logon events by keeping lists of timestamps in seconds under text keys in a JSON file and
 * counting those inside a sliding window. Each guard operation that touches the file passes a
 * lambda to guard::update, which prunes old entries, runs it on the decoded map and has commit
 * write the map back under the file lock, so no other logon can slip between a check and its
 * count. With shared GuardCommits the lambda is queued and may run on another caller's thread;
 * without them it is committed alone. A failed read or write returns an error, never an answer.
 */
#include "agent/guard.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "core/files.h"
#include "core/format.h"
#include "core/json.h"

namespace quilo::agent {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr seconds kFailWindow = minutes(15);
constexpr int64_t kFailLimit = 5;
constexpr seconds kPushWindow = minutes(10);
constexpr int64_t kPushLimit = 10;
constexpr seconds kOfflineWindow = hours(1);
constexpr int64_t kOfflineLimit = 10;
constexpr int64_t kOfflineUserLimit = 50;
// Must not be shorter than the longest window above: update drops older entries from every list,
// including those a limit would still count.
constexpr seconds kKeep = hours(24);

// Keeps the entries younger than the window (an entry exactly as old is dropped).
std::vector<int64_t> pruned(const std::vector<int64_t>& list, int64_t now, seconds window) {
  std::vector<int64_t> out;
  // With now 1000 and a window of 600 seconds the bound is 400: an entry of 400 goes, 401 stays.
  // Entries later than now stay as well, so a clock set back does not clear a list.
  const int64_t after = now - window.count();
  for (int64_t t : list)
    if (t > after) out.push_back(t);
  return out;
}

// Returns a copy; what the caller changes in it reaches the file only through store.
std::vector<int64_t> prunedAt(const guard::Entries& e, const std::string& key, int64_t now,
                              seconds window) {
  auto it = e.find(key);
  return it == e.end() ? std::vector<int64_t>{} : pruned(it->second, now, window);
}

void store(guard::Entries& e, const std::string& key, std::vector<int64_t> list) {
  if (list.empty())
    e.erase(key);
  else
    e[key] = std::move(list);
}

}  // namespace

std::string ipKey(std::string_view addressKey) { return "fail-ip:" + std::string(addressKey); }
std::string userRequestsKey(std::string_view user) { return "push-user:" + std::string(user); }
std::string offlineKey(std::string_view user, std::string_view remoteAddr) {
  return "offline:" + std::string(user) + "|" + std::string(remoteAddr);
}
std::string offlineUserKey(std::string_view user) { return "offline-user:" + std::string(user); }

namespace {

// One locked read-modify-write of the file: every change in order, then one flush to disk.
core::Result<> commit(const std::string& path,
                      const std::vector<const GuardCommits::Change*>& changes) {
  if (auto r = core::mkdirAll(core::DirName(path), 0700); !r) return core::Fail(r.error());
  auto file = core::lockFile(path);
  if (!file) return core::Fail(file.error());
  auto data = file->ReadAll();
  if (!data) return core::Fail(data.error());
  guard::Entries entries;
  // Text that does not decode counts as an empty file, and clear drops anything decoded before the
  // error. A damaged file is thus replaced at this write instead of failing every later logon.
  if (!data->empty() && !core::json::DecodeInto(*data, entries)) entries.clear();
  // Each change sees the result of those before it: with nine pushes stored, the first of two
  // queued requests becomes the tenth and the second is refused.
  for (const GuardCommits::Change* change : changes) (*change)(entries);
  if (auto w = file->WriteAll(core::json::Encode(entries)); !w) return core::Fail(w.error());
  if (auto s = file->Sync(); !s) return core::Fail(s.error());
  return file->Close();
}

}  // namespace

core::Result<> GuardCommits::Run(const std::string& path, const Change& change) {
  // Holds references and lives on this stack while other threads reach it through queue_. That is
  // valid because Run does not return before done is set or its own commit is over.
  pending mine{path, change, std::nullopt};
  std::unique_lock lock(mu_);
  queue_.push_back(&mine);
  cv_.wait(lock, [&] { return mine.done || !running_; });
  // Checked before taking the lead: once done is set, the entry has left the queue and must not be
  // committed again.
  if (mine.done) return *mine.done;
  // No commit is running: this task commits every change of the file queued so far.
  running_ = true;
  std::vector<pending*> batch;
  std::vector<const Change*> changes;
  for (auto it = queue_.begin(); it != queue_.end();) {
    // A commit writes one file, so changes of other paths stay queued, in order, until one of
    // their own callers takes the lead.
    if ((*it)->path != path) {
      ++it;
      continue;
    }
    batch.push_back(*it);
    changes.push_back(&(*it)->change);
    it = queue_.erase(it);
  }
  // Released during the disk work so that others can queue; running_ keeps them from starting a
  // second commit meanwhile.
  lock.unlock();
  core::Result<> r = commit(path, changes);
  lock.lock();
  for (pending* p : batch) p->done = r;
  running_ = false;
  cv_.notify_all();
  return r;
}

template <class Fn>
auto guard::update(int64_t now, Fn change) const
    -> core::Result<decltype(change(std::declval<Entries&>()))> {
  std::optional<decltype(change(std::declval<Entries&>()))> answer;
  const GuardCommits::Change apply = [&](Entries& entries) {
    for (auto it = entries.begin(); it != entries.end();) {
      it->second = pruned(it->second, now, kKeep);
      it = it->second.empty() ? entries.erase(it) : std::next(it);
    }
    // Fills a local of the waiting caller, possibly from another thread; update stays blocked
    // until the commit is over.
    answer = change(entries);
  };
  core::Result<> r = commits_ ? commits_->Run(path_, apply) : commit(path_, {&apply});
  // The answer was computed before the write, so a failed write has to discard it: a push would
  // otherwise be allowed without having been counted.
  if (!r) return core::Fail(r.error());
  return std::move(*answer);
}

core::Result<std::string> guard::allowPush(std::string_view user, std::string_view addressKey,
                                           int64_t now) const {
  return update(now, [&](Entries& e) -> std::string {
    // Comes first and returns before the user's list is touched, so a blocked address cannot use
    // up the pushes of the user it names. An empty key skips the check.
    if (!addressKey.empty() &&
        static_cast<int64_t>(prunedAt(e, ipKey(addressKey), now, kFailWindow).size()) >= kFailLimit)
      return core::Sprintf("address %s is blocked: %d failed logins in %s", addressKey, kFailLimit,
                           kFailWindow);
    const std::string key = userRequestsKey(user);
    std::vector<int64_t> list = prunedAt(e, key, now, kPushWindow);
    std::string reason;
    if (static_cast<int64_t>(list.size()) >= kPushLimit)
      reason =
          core::Sprintf("too many login requests for %s: %d in %s", user, kPushLimit, kPushWindow);
    else
      list.push_back(now);
    store(e, key, std::move(list));
    return reason;
  });
}

core::Result<int64_t> guard::failed(std::string_view addressKey, int64_t now) const {
  if (addressKey.empty()) return 0;
  return update(now, [&](Entries& e) {
    const std::string key = ipKey(addressKey);
    std::vector<int64_t> list = prunedAt(e, key, now, kFailWindow);
    list.push_back(now);
    auto n = static_cast<int64_t>(list.size());
    store(e, key, std::move(list));
    return n;
  });
}

namespace {

// The lock reason of the offline path, empty when it is open.
std::string offlineLockReason(const guard::Entries& e, std::string_view user,
                              std::string_view remoteAddr, int64_t now) {
  auto mine =
      static_cast<int64_t>(prunedAt(e, offlineKey(user, remoteAddr), now, kOfflineWindow).size());
  if (mine >= kOfflineLimit)
    return core::Sprintf("%d wrong codes from %s in the last hour", mine, remoteAddr);
  // Bounds guesses spread over many addresses: five addresses with ten codes each stay within
  // their own limit but lock the user everywhere.
  auto all = static_cast<int64_t>(prunedAt(e, offlineUserKey(user), now, kOfflineWindow).size());
  if (all >= kOfflineUserLimit)
    return core::Sprintf("%d wrong codes in the last hour from all addresses", all);
  return "";
}

// Removes the last entry equal to t from the key's list.
void takeBack(guard::Entries& e, const std::string& key, int64_t t) {
  auto it = e.find(key);
  if (it == e.end()) return;
  std::vector<int64_t>& list = it->second;
  for (auto r = list.rbegin(); r != list.rend(); ++r)
    if (*r == t) {
      // A reverse iterator's base lies one element after it, so the step forward is needed: in {7,
      // 9, 9} with t 9 the last 9 is erased. The loop must end here, as erase invalidates r.
      list.erase(std::next(r).base());
      break;
    }
  if (list.empty()) e.erase(it);
}

}  // namespace

core::Result<std::string> guard::offlineLocked(std::string_view user, std::string_view remoteAddr,
                                               int64_t now) const {
  return update(now, [&](Entries& e) { return offlineLockReason(e, user, remoteAddr, now); });
}

core::Result<guard::OfflineAttempt> guard::offlineAttempt(std::string_view user,
                                                          std::string_view remoteAddr,
                                                          int64_t now) const {
  return update(now, [&](Entries& e) {
    OfflineAttempt out;
    out.locked = offlineLockReason(e, user, remoteAddr, now);
    // With nine codes stored the tenth still passes and returns count 10; the eleventh stops here
    // and is not counted.
    if (!out.locked.empty()) return out;
    const std::string mineKey = offlineKey(user, remoteAddr), allKey = offlineUserKey(user);
    std::vector<int64_t> mine = prunedAt(e, mineKey, now, kOfflineWindow);
    std::vector<int64_t> all = prunedAt(e, allKey, now, kOfflineWindow);
    mine.push_back(now);
    all.push_back(now);
    out.count = static_cast<int64_t>(mine.size());
    store(e, mineKey, std::move(mine));
    store(e, allKey, std::move(all));
    return out;
  });
}

core::Result<> guard::offlineRight(std::string_view user, std::string_view remoteAddr,
                                   int64_t at) const {
  // The value of at must be the one given to offlineAttempt, since entries are found by equality.
  // Both lists lose it, or right codes would add up towards the user's limit of fifty.
  auto r = update(at, [&](Entries& e) {
    takeBack(e, offlineKey(user, remoteAddr), at);
    takeBack(e, offlineUserKey(user), at);
    // Gives update a value to hold, as std::optional cannot hold void.
    return true;
  });
  if (!r) return core::Fail(r.error());
  return {};
}

}  // namespace quilo::agent
