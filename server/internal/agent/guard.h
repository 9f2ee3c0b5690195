// The attempt guard: timestamps of recent logon events under text keys in one small JSON
// file shared by every logon of the machine. It limits pushes per user, failed logons per
// address and wrong offline codes, so that nobody can flood a phone or guess codes. Each
// operation is one locked read-modify-write of the file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace quilo::agent {

std::string ipKey(std::string_view addressKey);
std::string userRequestsKey(std::string_view user);
std::string offlineKey(std::string_view user, std::string_view remoteAddr);
std::string offlineUserKey(std::string_view user);

class GuardCommits;

class guard {
 public:
  // commits: the process's shared commits (the service's), or null for a commit of its own
  // per operation.
  explicit guard(std::string path, std::shared_ptr<GuardCommits> commits = nullptr)
      : path_(std::move(path)), commits_(std::move(commits)) {}

  // A refusal reason, empty when a push may be sent now (it is then counted).
  core::Result<std::string> allowPush(std::string_view user, std::string_view addressKey,
                                      int64_t now) const;
  // Records a failed logon from the address key; returns the failures in the window.
  core::Result<int64_t> failed(std::string_view addressKey, int64_t now) const;
  // A lock reason, empty when the offline path is open.
  core::Result<std::string> offlineLocked(std::string_view user, std::string_view remoteAddr,
                                          int64_t now) const;

  // One typed offline code, counted before it is compared.
  struct OfflineAttempt {
    std::string locked;  // the lock reason; nothing was counted
    int64_t count = 0;   // else the user's codes from that address in the last hour, this one too
  };
  // Checks the offline limits and, when the path is open, counts the code as wrong, in one
  // locked step: parallel logons cannot type more codes than the limits allow. A code that
  // turns out right is taken back with offlineRight.
  core::Result<OfflineAttempt> offlineAttempt(std::string_view user, std::string_view remoteAddr,
                                              int64_t now) const;
  // Takes back the attempt that offlineAttempt counted at `at`.
  core::Result<> offlineRight(std::string_view user, std::string_view remoteAddr, int64_t at) const;

  const std::string& path() const { return path_; }

  using Entries = std::map<std::string, std::vector<int64_t>>;

 private:
  // Runs change on the pruned entries under the file lock and stores the result.
  template <class Fn>
  auto update(int64_t now, Fn change) const
      -> core::Result<decltype(change(std::declval<Entries&>()))>;

  std::string path_;
  std::shared_ptr<GuardCommits> commits_;
};

inline guard newGuard(std::string path, std::shared_ptr<GuardCommits> commits = nullptr) {
  return guard(std::move(path), std::move(commits));
}

// The guard updates of one process (the service's logons) committed together. A change asked
// for while another commit holds the file waits for the next commit, which applies every
// change asked for meanwhile, in order, in one locked read-modify-write of the file and one
// flush to disk. Each change returns only once the commit that applied it is on disk, so every
// count is as durable as with a commit of its own, and a burst of logons shares the flushes
// instead of queuing for the file lock one by one. Safe to share between tasks.
class GuardCommits {
 public:
  using Change = std::function<void(guard::Entries&)>;

  // Applies change to the entries of the file at path and stores them; the commit's result.
  core::Result<> Run(const std::string& path, const Change& change);

 private:
  struct pending {
    const std::string& path;
    const Change& change;
    std::optional<core::Result<>> done;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<pending*> queue_;
  bool running_ = false;
};

}  // namespace quilo::agent
