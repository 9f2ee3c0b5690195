/*
 * Wraps POSIX file, lock and process calls, turning errno values into Win32 codes. A
 * read-change-replace cycle needs its FileLock on a separate lock file: ReplaceFile renames a new
 * inode over the path, so a lock on the data file itself would stay with the old one. A reader
 * without the lock still gets either the old or the new content whole.
 */
#include "store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

namespace winsim::internal {

uint32_t Win32FromErrno(int err) {
  switch (err) {
    case 0:
      return kErrorSuccess;
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return kErrorAccessDenied;
    case EEXIST:
      return kErrorAlreadyExists;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case EINVAL:
      return kErrorInvalidParameter;
    case EPIPE:
      return kErrorNoData;
    case ETIMEDOUT:
      return kErrorTimeout;
    default:
      return kErrorGenFailure;
  }
}

Error ErrnoError(int err, std::string_view what) {
  return MakeError(Win32FromErrno(err), what, std::strerror(err));
}

namespace {

// The byte may lie past the end, so an empty lock file will do; the F_OFD commands require the
// zeroed l_pid.
struct flock firstByte(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return fl;
}

// A random suffix for temporary names; uniqueness comes from O_EXCL, randomness keeps
// collisions (and retries) rare.
std::string tempSuffix() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + std::to_string(gen());
}

}  // namespace

// With wait false, a lock held elsewhere gives kErrorAccessDenied at once. The lock belongs to
// this open file description, so closing another descriptor of the file does not release it.
Result<FileLock> FileLock::Acquire(const std::string& path, bool wait) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(ErrnoError(errno, "lock " + path));
  struct flock fl = firstByte(F_WRLCK);
  while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    if (err == EAGAIN || err == EACCES) return Fail(kErrorAccessDenied, "lock " + path);
    return Fail(ErrnoError(err, "lock " + path));
  }
  FileLock l;
  l.fd_ = fd;
  return l;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left at -1 so that its destructor does not close the descriptor and drop the lock
// just handed over.
FileLock::FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

// Tests whether a write lock could be placed, without placing it. The file is opened afresh, so a
// lock held by this very process counts too; the answer may be outdated on return.
bool LockHeld(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl = firstByte(F_WRLCK);
  bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

Result<void> MakeDirs(const std::string& path, uint32_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(MakeError(kErrorPathNotFound, "mkdir " + path, "not a directory"));
  }
  size_t slash = path.find_last_of('/');
  // Missing parents get 0755 whatever mode says: /a/b/c with 0700 makes /a and /a/b 0755 and only
  // c 0700. The recursion stops directly below / or at a name without a slash.
  if (slash != std::string::npos && slash > 0) {
    if (auto r = MakeDirs(path.substr(0, slash), 0755); !r) return r;
  }
  // EEXIST is accepted because another process may have made the folder since the stat.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    return Fail(ErrnoError(errno, "mkdir " + path));
  // The mode asked for, whatever the umask.
  ::chmod(path.c_str(), mode);
  return {};
}

Result<std::optional<std::string>> ReadOptional(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(ErrnoError(errno, "open " + path));
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(ErrnoError(err, "read " + path));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

Result<void> ReplaceFile(const std::string& path, std::string_view data, uint32_t mode) {
  std::string tmp = path + ".tmp-" + tempSuffix();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail(ErrnoError(errno, "create " + tmp));
  auto fail = [&](int err, const std::string& what) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(ErrnoError(err, what));
  };
  // The umask cuts the mode given to open but not this one: under umask 077, 0644 would otherwise
  // end as 0600.
  if (::fchmod(fd, mode) != 0) return fail(errno, "chmod " + tmp);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "write " + tmp);
    }
    done += static_cast<size_t>(n);
  }
  // A late write error can surface at close, so it is checked before the rename, while path still
  // has its old content. The fail helper would close fd a second time, hence the separate cleanup.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrnoError(err, "close " + tmp));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrnoError(err, "rename " + path));
  }
  return {};
}

std::string Fold(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool ProcessAlive(uint32_t pid) {
  // To kill, pid 0 means the caller's own process group, so the test below would succeed.
  if (pid == 0) return false;
  // Signal 0 only tests for existence; EPERM still means the process is there.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A zombie has ended; its parent has just not collected it yet.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The name in parentheses may itself hold spaces and ')', so the last one counts: in "42 (my
  // app) Z 1" it is at index 10 and the state letter at 12.
  size_t paren = line.rfind(')');
  if (paren == std::string::npos || paren + 2 >= line.size()) return true;
  return line[paren + 2] != 'Z';
}

}  // namespace winsim::internal
