// File primitives shared by every state file: reading a whole file, creating folders,
// replacing a file atomically through a temporary file and a rename, and an exclusive lock on
// a file that serialises threads and processes alike. Paths are UTF-8 text. Errors name the
// operation, the path and the OS's reason as Go prints them ("open /x/config.json: no such
// file or directory"; on Windows "open C:\x\config.json: The system cannot find the file
// specified."); a missing file is recognised with core::Is(err, core::ErrNotExist).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/path.h"

namespace quilo::core {

// Wrapped by every error that reports a missing file or folder.
inline const Error ErrNotExist = Sentinel("file does not exist");
// Wrapped by the error of tryLockFile when another holder has the lock.
inline const Error ErrLocked = Sentinel("file is locked");

// The OS error code behind an error (errno on Linux, a Win32 error code on Windows), found
// with core::As<OSErrorCode>.
struct OSErrorCode {
  uint32_t code;
};

// The OS's text for an error code, carrying OSErrorCode and, for a missing file, ErrNotExist.
Error OSError(uint32_t code);
// The OS error code of the last failed call on this thread (errno or GetLastError()).
uint32_t LastOSErrorCode();
// "<op> <path>: <reason>" wrapping OSError(code), e.g. "open /x: permission denied".
Error PathError(std::string_view op, std::string_view path, uint32_t code);
// "<op> <path>: <cause>" wrapping cause.
Error PathError(std::string_view op, std::string_view path, const Error& cause);

// The whole content of a file.
Result<std::string> ReadFile(std::string_view path);

// One version of a file: its device and file number, size, and modification and change times
// (nanoseconds since 1970 on Linux, 100-ns units on Windows). A file replaced by a rename or
// changed in place has a different identity, so a reader can tell whether what it parsed
// before is still what the path holds.
struct FileIdentity {
  uint64_t device = 0, file = 0, size = 0;
  int64_t modified = 0, changed = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at path now.
Result<FileIdentity> StatFile(std::string_view path);
// The whole content of a file and the identity of the very file that was read.
Result<std::string> ReadFile(std::string_view path, FileIdentity& identity);

// The names of the entries of a folder, without "." and "..", in no particular order.
// Errors read "open <path>: <reason>" (a missing folder wraps ErrNotExist).
Result<std::vector<std::string>> ReadDirNames(std::string_view path);

// Removes a file or an empty folder: "remove <path>: <reason>" when it cannot (a missing one
// wraps ErrNotExist).
Result<void> RemovePath(std::string_view path);

// Creates the folder and its missing parents with the given mode (Linux; on Windows the
// inherited access list applies). An existing folder is success; an existing file is an error.
Result<void> mkdirAll(std::string_view path, uint32_t mode = 0700);

// Replaces path with data: a new temporary file ".quilo-<random decimal>" in the same folder is
// given the mode, written, closed and renamed over path. The temporary name is removed on every
// way out; readers see the old content or the new, never a mix. Nothing is forced to disk.
Result<void> writeFileAtomic(std::string_view path, std::string_view data, uint32_t mode);

// A new file written in pieces and put in place by one rename, for content too large to hold
// in memory: created exclusively as "<prefix><random decimal>" in a folder with the given
// mode, and removed on every way out unless Commit renamed it over its destination. Move-only.
class TempFile {
 public:
  static Result<TempFile> Create(std::string_view dir, std::string_view prefix, uint32_t mode);
  TempFile() = default;
  ~TempFile();
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& Path() const { return path_; }
  Result<void> Write(std::string_view data);
  // Closes the file (once; later calls do nothing).
  Result<void> Close();
  // Closes the file and renames it over dest (replacing what is there).
  Result<void> Commit(std::string_view dest);

 private:
  void discard();
  std::string path_;
  intptr_t handle_ = -1;
  bool committed_ = false;
};

// An open file holding an exclusive lock on its first byte; closing it (or destroying it)
// releases the lock. Holders exclude each other whether they are threads of one process or
// separate processes. Move-only.
class LockedFile {
 public:
  LockedFile() = default;
  ~LockedFile();
  LockedFile(LockedFile&& other) noexcept;
  LockedFile& operator=(LockedFile&& other) noexcept;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  bool IsOpen() const;
  const std::string& Path() const { return path_; }

  // The whole content, read from the start.
  Result<std::string> ReadAll();
  // Reads at most buf.size() bytes from offset; 0 at the end of the file.
  Result<size_t> ReadAt(uint64_t offset, std::span<char> buf);
  // Replaces the whole content with data (truncates, then writes from the start).
  Result<void> WriteAll(std::string_view data);
  // Appends data at the end.
  Result<void> Append(std::string_view data);
  // Forces the written content to disk.
  Result<void> Sync();
  // Releases the lock and closes the file; the first error of closing, if any.
  Result<void> Close();

 private:
  friend Result<LockedFile> lockFileImpl(std::string_view path, bool wait);
  std::string path_;
  intptr_t handle_ = -1;  // a file descriptor or a HANDLE; -1 when closed
};

// Opens path for reading and writing (created with mode 0600 if missing) and takes an
// exclusive lock on its first byte, waiting as long as another holder keeps it.
Result<LockedFile> lockFile(std::string_view path);

// As lockFile, but without waiting: when another holder has the lock, the file is closed again
// and the error wraps ErrLocked.
Result<LockedFile> tryLockFile(std::string_view path);

}  // namespace quilo::core
