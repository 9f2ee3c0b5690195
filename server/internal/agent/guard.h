// The attempt guard: timestamps of recent logon events under text keys in one small JSON
// file shared by every logon of the machine. It limits pushes per user, failed logons per
// address and wrong offline codes, so that nobody can flood a phone or guess codes. Each
// operation is one locked read-modify-write of the file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"

namespace quilo::agent {

std::string ipKey(std::string_view addressKey);
std::string userRequestsKey(std::string_view user);
std::string offlineKey(std::string_view user, std::string_view remoteAddr);
std::string offlineUserKey(std::string_view user);

class guard {
 public:
  explicit guard(std::string path) : path_(std::move(path)) {}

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
};

inline guard newGuard(std::string path) { return guard(std::move(path)); }

}  // namespace quilo::agent
