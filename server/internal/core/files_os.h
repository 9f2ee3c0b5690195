// The OS side of the file primitives, implemented once per OS (files_posix.cpp,
// files_win32.cpp). Calls return 0 or the OS error code of the failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.h"

namespace quilo::core::fileos {

std::string errorText(uint32_t code);
bool isNotExist(uint32_t code);
bool isExist(uint32_t code);
bool isPathSeparator(char c);
char separator();
// A folder text that names a root of its own ("C:" on Windows) made usable ("C:\").
std::string fixRootDirectory(std::string path);

// An open file handle, closed when the object goes.
class File {
 public:
  File() = default;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  bool IsOpen() const { return handle_ != -1; }
  intptr_t Release() {
    intptr_t h = handle_;
    handle_ = -1;
    return h;
  }
  intptr_t& Handle() { return handle_; }
  uint32_t Close();

 private:
  intptr_t handle_ = -1;
};

uint32_t openRead(const std::string& path, File& out);
uint32_t createNew(const std::string& path, File& out);  // fails when the name exists
uint32_t setMode(File& f, uint32_t mode);
uint32_t readToEnd(File& f, std::string& out);
uint32_t identify(File& f, FileIdentity& out);
uint32_t writeAll(File& f, std::string_view data);
uint32_t makeDir(const std::string& path, uint32_t mode);
uint32_t renameReplace(const std::string& from, const std::string& to);
// On an open handle: move to the start or the end, cut to zero length, force to disk, and
// release the first-byte lock before closing.
uint32_t seekStart(intptr_t h);
uint32_t seekTo(intptr_t h, uint64_t offset);
// One read of at most n bytes; got is 0 at the end of the file.
uint32_t readSome(intptr_t h, char* buf, size_t n, size_t& got);
uint32_t seekEnd(intptr_t h);
uint32_t truncateFile(intptr_t h);
uint32_t syncFile(intptr_t h);
void unlockFirstByte(intptr_t h);
void removeFile(const std::string& path);
// Removes a file or an empty folder.
uint32_t removePath(const std::string& path);
// The names in a folder, without "." and "..". openFailed tells whether the folder could not
// be opened at all (rather than read to its end).
uint32_t listDir(const std::string& path, std::vector<std::string>& names, bool& openFailed);

}  // namespace quilo::core::fileos

namespace quilo::core {
// Opens and locks for lockFile (wait) and tryLockFile.
Result<LockedFile> lockFileImpl(std::string_view path, bool wait);
}  // namespace quilo::core
