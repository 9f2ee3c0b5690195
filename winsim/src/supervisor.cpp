// The supervisor of one started service: the stand-in of the service control manager's part
// for it. It runs the registered command line, keeps the state file, passes a stop request on
// as SIGTERM, applies the failure actions when the service ends by itself with a failure, and
// removes a service marked for deletion once it has stopped. It is single-threaded and takes
// its signals through a signalfd.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "service_state.h"
#include "store.h"
#include "winsim/sysroot.h"

namespace winsim {
namespace {

using Clock = std::chrono::steady_clock;
using internal::StateRecord;

void logLine(const std::string& name, const std::string& text) {
  std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
  std::fprintf(stderr, "%s winsim: %s: %s\n", stamp, name.c_str(), text.c_str());
  std::fflush(stderr);
}

// The one report to the starter: success, or the Win32 error of the failed start.
class Ready {
 public:
  explicit Ready(int fd) : fd_(fd) {}
  ~Ready() { close(); }
  void Success() { send({1}); }
  void Failure(uint32_t code) {
    send({0, static_cast<unsigned char>(code), static_cast<unsigned char>(code >> 8),
          static_cast<unsigned char>(code >> 16), static_cast<unsigned char>(code >> 24)});
  }

 private:
  void send(std::initializer_list<unsigned char> bytes) {
    if (fd_ < 0) return;
    std::vector<unsigned char> b(bytes);
    [[maybe_unused]] ssize_t n = ::write(fd_, b.data(), b.size());
    close();
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// Changes the state file under its lock.
template <class F>
void editState(const std::string& name, F&& change) {
  auto lock = internal::FileLock::Acquire(internal::StateLockPath(name));
  if (!lock) {
    logLine(name, "state lock: " + lock.error().message);
    return;
  }
  auto rec = internal::ReadState(name);
  StateRecord r = rec ? *rec : StateRecord{};
  change(r);
  if (auto w = internal::WriteState(name, r); !w) logLine(name, "state file: " + w.error().message);
}

class Supervisor {
 public:
  Supervisor(std::string name, int readyFd) : name_(std::move(name)), ready_(readyFd) {}

  int Run() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&set, s);
    ::sigprocmask(SIG_BLOCK, &set, &oldMask_);
    sig_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    if (sig_ < 0) {
      ready_.Failure(internal::Win32FromErrno(errno));
      return 1;
    }
    for (;;) {
      auto child = start();
      if (!child) {
        logLine(name_, "start failed: " + child.error().message);
        editState(name_, [&](StateRecord& r) {
          r.status = ServiceStatus{ServiceState::kStopped, 0, child.error().code, 0};
          r.supervisor = 0;
        });
        ready_.Failure(child.error().code);  // after the state, which the starter reads next
        return 1;
      }
      ready_.Success();
      int status = waitService(*child);
      if (!afterEnd(status)) return 0;
    }
  }

 private:
  // Runs the command line; the state file says start pending before the service can report.
  Result<pid_t> start() {
    auto config = QueryServiceConfig(name_);
    if (!config) return Fail(config.error());
    std::vector<std::string> args =
        SplitCommandLine(internal::ExpandEnvironment(config->image_path));
    if (args.empty() || args[0].empty())
      return Fail(MakeError(kErrorFileNotFound, "StartService " + name_, "empty command line"));
    int go[2], err[2];
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      return Fail(internal::ErrnoError(errno, "StartService " + name_));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string env = std::string(kServiceEnv) + "=" + name_;
    pid_t pid = ::fork();
    if (pid < 0) return Fail(internal::ErrnoError(errno, "StartService " + name_));
    if (pid == 0) {
      ::close(go[1]);
      ::close(err[0]);
      ::close(sig_);
      ::sigprocmask(SIG_SETMASK, &oldMask_, nullptr);
      ::putenv(env.data());
      char b;
      while (::read(go[0], &b, 1) < 0 && errno == EINTR) {
      }
      ::execvp(argv[0], argv.data());
      int e = errno;
      [[maybe_unused]] ssize_t n = ::write(err[1], &e, sizeof e);
      ::_exit(127);
    }
    ::close(go[0]);
    ::close(err[1]);
    editState(name_, [&](StateRecord& r) {
      r.status = ServiceStatus{ServiceState::kStartPending, 0, 0, static_cast<uint32_t>(pid)};
      r.supervisor = static_cast<uint32_t>(::getpid());
    });
    [[maybe_unused]] ssize_t w = ::write(go[1], "g", 1);
    ::close(go[1]);
    int e = 0;
    ssize_t n;
    while ((n = ::read(err[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    ::close(err[0]);
    if (n == sizeof e) {
      ::waitpid(pid, nullptr, 0);
      return Fail(MakeError(internal::Win32FromErrno(e), "StartService " + name_,
                            std::string(args[0]) + ": " + std::strerror(e)));
    }
    logLine(name_, "started, pid " + std::to_string(pid));
    return pid;
  }

  // Waits for the service's end and passes stop requests on; the wait status.
  int waitService(pid_t pid) {
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) return status;
      int sig = nextSignal(1000);
      if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) {
        if (!stopRequested_) logLine(name_, "stop requested");
        stopRequested_ = true;
        editState(name_, [&](StateRecord& rec) {
          if (rec.status.state != ServiceState::kStopped) {
            rec.status.state = ServiceState::kStopPending;
            rec.status.controls_accepted = 0;
          }
        });
        ::kill(pid, SIGTERM);
      } else if (sig == 0 && rootGone()) {
        logLine(name_, "the system root is gone; ending the service");
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 50 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) ::usleep(100000);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        std::exit(0);
      }
    }
  }

  // Records the end; true when the failure actions restart the service (after their delay).
  bool afterEnd(int status) {
    bool crashed = WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
    bool failed = crashed && !stopRequested_;
    std::string how = WIFSIGNALED(status)
                          ? "killed by signal " + std::to_string(WTERMSIG(status))
                          : "exited with status " + std::to_string(WEXITSTATUS(status));
    std::optional<std::chrono::milliseconds> restartIn;
    if (failed && !internal::MarkedForDelete(name_)) restartIn = restartDelay();
    // The reason goes to the log before the state says stopped, so whoever sees the state
    // finds it there.
    if (restartIn)
      logLine(name_, how + " without a stop request; restart in " +
                         std::to_string(restartIn->count()) + " ms (failure " +
                         std::to_string(failures_) + ")");
    else
      logLine(name_, how + (failed ? "; no failure action" : "; stopped"));
    {
      auto lock = internal::FileLock::Acquire(internal::StateLockPath(name_));
      auto rec = internal::ReadState(name_);
      StateRecord r = rec ? *rec : StateRecord{};
      // A service that reported stopped gave its own exit code; one that did not, crashed.
      uint32_t code = r.status.state == ServiceState::kStopped ? r.status.exit_code
                      : crashed                                ? kErrorProcessAborted
                                                               : 0;
      r.status = ServiceStatus{ServiceState::kStopped, 0, code, 0};
      r.supervisor = restartIn ? static_cast<uint32_t>(::getpid()) : 0;
      if (internal::MarkedForDelete(name_)) {
        logLine(name_, "deleted");
        if (auto d = internal::RemoveService(name_); !d) logLine(name_, d.error().message);
        return false;
      }
      if (auto w = internal::WriteState(name_, r); !w)
        logLine(name_, "state file: " + w.error().message);
    }
    if (!restartIn) return false;
    // The delay; a stop request or a deletion mark ends the supervision instead.
    auto end = Clock::now() + *restartIn;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) break;
      int sig = nextSignal(static_cast<int>(std::min<long long>(left.count(), 1000)));
      if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP || (sig == 0 && rootGone())) {
        logLine(name_, "stop requested; no restart");
        editState(name_, [](StateRecord& r) { r.supervisor = 0; });
        return false;
      }
    }
    if (internal::MarkedForDelete(name_)) {
      auto lock = internal::FileLock::Acquire(internal::StateLockPath(name_));
      internal::RemoveService(name_);
      logLine(name_, "deleted; no restart");
      return false;
    }
    return true;
  }

  // The delay of the action for this failure, or nullopt when it takes none.
  std::optional<std::chrono::milliseconds> restartDelay() {
    auto fa = QueryFailureActions(name_);
    if (!fa) {
      logLine(name_, "failure actions: " + fa.error().message);
      return std::nullopt;
    }
    auto now = Clock::now();
    if (failures_ > 0 && now - lastFailure_ >= fa->reset) failures_ = 0;
    lastFailure_ = now;
    ++failures_;
    if (fa->actions.empty()) return std::nullopt;
    const FailureAction& a = fa->actions[std::min(failures_, fa->actions.size()) - 1];
    if (a.kind != FailureAction::Kind::kRestart) return std::nullopt;
    return a.delay;
  }

  // The next signal within timeout ms, or 0.
  int nextSignal(int timeoutMs) {
    pollfd p{sig_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return 0;
    signalfd_siginfo info{};
    if (::read(sig_, &info, sizeof info) != sizeof info) return 0;
    return static_cast<int>(info.ssi_signo);
  }

  bool rootGone() const {
    struct stat st {};
    return ::stat(SystemPath("services").c_str(), &st) != 0;
  }

  std::string name_;
  Ready ready_;
  sigset_t oldMask_{};
  int sig_ = -1;
  bool stopRequested_ = false;
  size_t failures_ = 0;
  Clock::time_point lastFailure_{};
};

}  // namespace

int RunSupervisor(std::string_view name, int ready_fd) {
  // The supervisor works from / and must still find the root from there.
  const char* root = std::getenv("QUILO_SYSROOT");
  if (root && *root && root[0] != '/') {
    char abs[PATH_MAX];
    if (::realpath(root, abs)) ::setenv("QUILO_SYSROOT", abs, 1);
  }
  if (::chdir("/") != 0) return 1;
  auto n = internal::ResolveService(name, "StartService");
  if (!n) {
    Ready(ready_fd).Failure(n.error().code);
    return 1;
  }
  return Supervisor(*n, ready_fd).Run();
}

}  // namespace winsim
