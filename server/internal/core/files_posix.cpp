// File primitives on Linux. Locks are open-file-description locks (F_OFD_SETLKW): they belong
// to one open of the file, so two threads that each open the file exclude each other just as
// two processes do, and closing some other descriptor of the same file (a plain ReadFile of it
// in another thread) does not drop the lock, as it would with classic per-process fcntl locks.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/files.h"
#include "core/files_os.h"
#include "core/format.h"

namespace quilo::core {
namespace fileos {

std::string errorText(uint32_t code) {
  char buf[256];
  // The GNU strerror_r returns the text, which need not be in buf.
  const char* s = strerror_r(static_cast<int>(code), buf, sizeof buf);
  std::string text = s ? s : "unknown error";
  // Go's texts are glibc's with a lower-case first letter.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

bool isNotExist(uint32_t code) { return code == ENOENT; }
bool isExist(uint32_t code) { return code == EEXIST || code == ENOTEMPTY; }
bool isPathSeparator(char c) { return c == '/'; }
char separator() { return '/'; }
std::string fixRootDirectory(std::string path) { return path; }

File::~File() { Close(); }

uint32_t File::Close() {
  if (handle_ == -1) return 0;
  int fd = static_cast<int>(handle_);
  handle_ = -1;
  // The descriptor is gone after close even when it reports an error; never retry.
  return ::close(fd) == 0 ? 0 : errno;
}

namespace {
uint32_t openWith(const std::string& path, int flags, mode_t mode, File& out) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  out.Close();
  out.Handle() = fd;
  return 0;
}
}  // namespace

uint32_t openRead(const std::string& path, File& out) { return openWith(path, O_RDONLY, 0, out); }

uint32_t createNew(const std::string& path, File& out) {
  return openWith(path, O_RDWR | O_CREAT | O_EXCL, 0600, out);
}

uint32_t setMode(File& f, uint32_t mode) {
  return ::fchmod(static_cast<int>(f.Handle()), static_cast<mode_t>(mode & 07777)) == 0 ? 0 : errno;
}

uint32_t readToEnd(File& f, std::string& out) {
  int fd = static_cast<int>(f.Handle());
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
  }
}

uint32_t identify(File& f, FileIdentity& out) {
  struct stat st;
  if (::fstat(static_cast<int>(f.Handle()), &st) != 0) return errno;
  auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  out.device = st.st_dev;
  out.file = st.st_ino;
  out.size = static_cast<uint64_t>(st.st_size);
  out.modified = ns(st.st_mtim);
  out.changed = ns(st.st_ctim);
  return 0;
}

uint32_t writeAll(File& f, std::string_view data) {
  int fd = static_cast<int>(f.Handle());
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

uint32_t makeDir(const std::string& path, uint32_t mode) {
  return ::mkdir(path.c_str(), static_cast<mode_t>(mode & 07777)) == 0 ? 0 : errno;
}

uint32_t renameReplace(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

uint32_t removePath(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return 0;
  uint32_t unlinkCode = errno;
  if (::rmdir(path.c_str()) == 0) return 0;
  // Not a folder: the file's own reason is the one to report.
  return errno == ENOTDIR ? unlinkCode : static_cast<uint32_t>(errno);
}

uint32_t listDir(const std::string& path, std::vector<std::string>& names, bool& openFailed) {
  openFailed = false;
  DIR* d = ::opendir(path.c_str());
  if (!d) {
    openFailed = true;
    return errno;
  }
  uint32_t code = 0;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      code = errno;
      break;
    }
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return code;
}

}  // namespace fileos

uint32_t LastOSErrorCode() { return static_cast<uint32_t>(errno); }

namespace {

int fdOf(intptr_t h) { return static_cast<int>(h); }

struct flock firstByte(short type) {
  struct flock l;
  std::memset(&l, 0, sizeof l);
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = 0;
  l.l_len = 1;
  return l;
}

}  // namespace

Result<LockedFile> lockFileImpl(std::string_view path, bool wait) {
  LockedFile lf;
  lf.path_ = std::string(path);
  fileos::File f;
  if (uint32_t code = fileos::openWith(lf.path_, O_RDWR | O_CREAT, 0600, f))
    return Fail(PathError("open", lf.path_, code));
  struct flock l = firstByte(F_WRLCK);
  for (;;) {
    if (::fcntl(fdOf(f.Handle()), wait ? F_OFD_SETLKW : F_OFD_SETLK, &l) == 0) break;
    int code = errno;
    if (code == EINTR) continue;
    if (!wait && (code == EAGAIN || code == EACCES))
      return Fail(
          Error::Wrapping(PathError("lock", lf.path_, static_cast<uint32_t>(code)).Message(),
                          {OSError(static_cast<uint32_t>(code)), ErrLocked}));
    return Fail(PathError("lock", lf.path_, static_cast<uint32_t>(code)));
  }
  lf.handle_ = f.Release();
  return lf;
}

namespace fileos {

uint32_t seekStart(intptr_t h) { return ::lseek(fdOf(h), 0, SEEK_SET) < 0 ? errno : 0; }
uint32_t seekEnd(intptr_t h) { return ::lseek(fdOf(h), 0, SEEK_END) < 0 ? errno : 0; }
uint32_t seekTo(intptr_t h, uint64_t offset) {
  return ::lseek(fdOf(h), static_cast<off_t>(offset), SEEK_SET) < 0 ? errno : 0;
}
uint32_t readSome(intptr_t h, char* buf, size_t n, size_t& got) {
  for (;;) {
    ssize_t r = ::read(fdOf(h), buf, n);
    if (r >= 0) {
      got = static_cast<size_t>(r);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}
uint32_t truncateFile(intptr_t h) { return ::ftruncate(fdOf(h), 0) != 0 ? errno : 0; }
uint32_t syncFile(intptr_t h) { return ::fsync(fdOf(h)) != 0 ? errno : 0; }
// Closing the only descriptor of the open file description releases its lock.
void unlockFirstByte(intptr_t) {}

}  // namespace fileos

}  // namespace quilo::core
