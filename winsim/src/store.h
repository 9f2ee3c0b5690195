// Plumbing shared by the units of the stand-in: errno turned into Win32 errors, the locked
// read-change-replace cycle that every file of the system root is changed by, and ASCII case
// folding for the names Windows compares without regard to case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "winsim/error.h"

namespace winsim::internal {

// The Win32 error number for an errno value (ENOENT 2, ENOTDIR 3, EACCES/EPERM/EROFS 5, ...).
uint32_t Win32FromErrno(int err);
// An error for a failed system call: "<what>: <Windows text> (<strerror>)".
Error ErrnoError(int err, std::string_view what);

// An exclusive lock on a lock file of the system root (created 0644 if missing), released when
// the object goes. Excludes threads and processes alike (open-file-description locks).
class FileLock {
 public:
  static Result<FileLock> Acquire(const std::string& path, bool wait = true);
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& o) noexcept;
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// True when another holder has the lock of that file (a missing file is not held).
bool LockHeld(const std::string& path);

// Creates the folder and its missing parents with mode (existing folders are left as they are).
Result<void> MakeDirs(const std::string& path, uint32_t mode = 0755);

// The whole file, or nullopt when it does not exist.
Result<std::optional<std::string>> ReadOptional(const std::string& path);

// Replaces the file with data: a temporary file in the same folder with the mode, written,
// renamed over path (the temporary file is removed on every way out).
Result<void> ReplaceFile(const std::string& path, std::string_view data, uint32_t mode);

// ASCII lower case of s (Windows compares key, value, account and source names without regard
// to case).
std::string Fold(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

// Whether a process with that id lives (a zombie counts as ended).
bool ProcessAlive(uint32_t pid);

}  // namespace winsim::internal
