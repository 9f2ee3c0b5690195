// File primitives on Windows. Files are opened with full sharing (read, write, delete) so that
// a reader never stops a writer's rename over the file. Locks are LockFileEx byte-range locks,
// which belong to one handle: two threads that each open the file exclude each other just as
// two processes do.
#include <windows.h>

#include <algorithm>
#include <iterator>

#include "core/files.h"
#include "core/files_os.h"
#include "core/utf8.h"

namespace quilo::core {
namespace fileos {
namespace {

std::wstring wide(std::string_view s) {
  std::u16string w = ToUTF16(s);
  return std::wstring(w.begin(), w.end());
}

HANDLE handleOf(intptr_t h) { return reinterpret_cast<HANDLE>(h); }
intptr_t fromHandle(HANDLE h) { return reinterpret_cast<intptr_t>(h); }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

uint32_t openWith(const std::string& path, DWORD access, DWORD disposition, File& out) {
  HANDLE h = CreateFileW(wide(path).c_str(), access, kShareAll, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  out.Close();
  out.Handle() = fromHandle(h);
  return 0;
}

}  // namespace

std::string errorText(uint32_t code) {
  constexpr DWORD flags =
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_IGNORE_INSERTS;
  wchar_t buf[512];
  DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf,
                           static_cast<DWORD>(std::size(buf)), nullptr);
  if (n == 0)
    n = FormatMessageW(flags, nullptr, code, 0, buf, static_cast<DWORD>(std::size(buf)), nullptr);
  if (n == 0) return "winapi error #" + std::to_string(code);
  while (n > 0 && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r')) --n;
  return FromUTF16(std::u16string(buf, buf + n));
}

bool isNotExist(uint32_t code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_BAD_NETPATH;
}

bool isExist(uint32_t code) {
  return code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS || code == ERROR_DIR_NOT_EMPTY;
}

bool isPathSeparator(char c) { return c == '\\' || c == '/'; }
char separator() { return '\\'; }

std::string fixRootDirectory(std::string path) {
  if (path.size() == 2 && path[1] == ':') path += '\\';
  return path;
}

File::~File() { Close(); }

uint32_t File::Close() {
  if (handle_ == -1) return 0;
  HANDLE h = handleOf(handle_);
  handle_ = -1;
  return CloseHandle(h) ? 0 : GetLastError();
}

uint32_t openRead(const std::string& path, File& out) {
  return openWith(path, GENERIC_READ, OPEN_EXISTING, out);
}

uint32_t createNew(const std::string& path, File& out) {
  return openWith(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, out);
}

// Mode bits have no meaning here: the data directory's inherited access list protects files.
uint32_t setMode(File&, uint32_t) { return 0; }

uint32_t readToEnd(File& f, std::string& out) {
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(handleOf(f.Handle()), buf, sizeof buf, &n, nullptr)) {
      DWORD code = GetLastError();
      if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;
      return code;
    }
    if (n == 0) return 0;
    out.append(buf, n);
  }
}

uint32_t identify(File& f, FileIdentity& out) {
  HANDLE h = handleOf(f.Handle());
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandle(h, &info) ||
      !GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
    return GetLastError();
  out.device = info.dwVolumeSerialNumber;
  out.file = uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
  out.size = uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
  out.modified = basic.LastWriteTime.QuadPart;
  out.changed = basic.ChangeTime.QuadPart;
  return 0;
}

uint32_t writeAll(File& f, std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(handleOf(f.Handle()), data.data(), chunk, &n, nullptr)) return GetLastError();
    data.remove_prefix(n);
  }
  return 0;
}

uint32_t makeDir(const std::string& path, uint32_t) {
  return CreateDirectoryW(wide(path).c_str(), nullptr) ? 0 : GetLastError();
}

uint32_t renameReplace(const std::string& from, const std::string& to) {
  // Windows refuses to replace a file that a reader has open at that moment (even one opened
  // with delete sharing). Readers hold files only briefly, so a short bounded retry lets the
  // replacement go through instead of failing a sync or a save.
  const std::wstring src = wide(from), dst = wide(to);
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(src.c_str(), dst.c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
    DWORD code = GetLastError();
    if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) || attempt >= 100)
      return code;
    Sleep(10);
  }
}

void removeFile(const std::string& path) { DeleteFileW(wide(path).c_str()); }

uint32_t removePath(const std::string& path) {
  const std::wstring w = wide(path);
  if (DeleteFileW(w.c_str())) return 0;
  DWORD fileCode = GetLastError();
  if (RemoveDirectoryW(w.c_str())) return 0;
  DWORD dirCode = GetLastError();
  // A folder's reason is the folder removal's; anything else keeps the file's.
  DWORD attrs = GetFileAttributesW(w.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) ? dirCode
                                                                                : fileCode;
}

uint32_t listDir(const std::string& path, std::vector<std::string>& names, bool& openFailed) {
  openFailed = false;
  std::string pattern = path;
  if (pattern.empty() || !isPathSeparator(pattern.back())) pattern += '\\';
  pattern += '*';
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW(wide(pattern).c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return 0;  // a folder with no entries at all
    openFailed = true;
    // A file in the place of the folder reads as a missing path; say what it is.
    DWORD attrs = GetFileAttributesW(wide(path).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY))
      return ERROR_DIRECTORY;
    return code;
  }
  uint32_t code = 0;
  do {
    std::u16string_view n(reinterpret_cast<const char16_t*>(data.cFileName));
    if (n != u"." && n != u"..") names.push_back(FromUTF16(n));
  } while (FindNextFileW(h, &data));
  if (DWORD last = GetLastError(); last != ERROR_NO_MORE_FILES) code = last;
  FindClose(h);
  return code;
}

}  // namespace fileos

uint32_t LastOSErrorCode() { return GetLastError(); }

namespace {

HANDLE handleOf(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

uint32_t seek(intptr_t h, LONGLONG to, DWORD how) {
  LARGE_INTEGER d;
  d.QuadPart = to;
  return SetFilePointerEx(handleOf(h), d, nullptr, how) ? 0 : GetLastError();
}

}  // namespace

Result<LockedFile> lockFileImpl(std::string_view path, bool wait) {
  LockedFile lf;
  lf.path_ = std::string(path);
  fileos::File f;
  if (uint32_t code = fileos::openWith(lf.path_, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, f))
    return Fail(PathError("open", lf.path_, code));
  OVERLAPPED ov{};
  DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  if (!LockFileEx(handleOf(f.Handle()), flags, 0, 1, 0, &ov)) {
    DWORD code = GetLastError();
    if (!wait && (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING))
      return Fail(
          Error::Wrapping(PathError("lock", lf.path_, code).Message(), {OSError(code), ErrLocked}));
    return Fail(PathError("lock", lf.path_, code));
  }
  lf.handle_ = f.Release();
  return lf;
}

namespace fileos {

uint32_t seekStart(intptr_t h) { return seek(h, 0, FILE_BEGIN); }
uint32_t seekEnd(intptr_t h) { return seek(h, 0, FILE_END); }
uint32_t seekTo(intptr_t h, uint64_t offset) {
  return seek(h, static_cast<LONGLONG>(offset), FILE_BEGIN);
}
uint32_t readSome(intptr_t h, char* buf, size_t n, size_t& got) {
  DWORD r = 0;
  if (!::ReadFile(handleOf(h), buf, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &r,
                  nullptr)) {
    DWORD code = GetLastError();
    if (code != ERROR_HANDLE_EOF) return code;
  }
  got = r;
  return 0;
}
uint32_t truncateFile(intptr_t h) {
  if (uint32_t code = seek(h, 0, FILE_BEGIN)) return code;
  return SetEndOfFile(handleOf(h)) ? 0 : GetLastError();
}
uint32_t syncFile(intptr_t h) { return FlushFileBuffers(handleOf(h)) ? 0 : GetLastError(); }
// After a bare close, Windows frees the locked range only when it gets to it.
void unlockFirstByte(intptr_t h) {
  OVERLAPPED ov{};
  UnlockFileEx(handleOf(h), 0, 1, 0, &ov);
}

}  // namespace fileos

}  // namespace quilo::core
