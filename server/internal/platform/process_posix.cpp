// Child processes on Linux: posix_spawn for programs that are waited for; fork, setsid and a
// second fork for detached ones, so that they belong to init and never stay a zombie here.
// Between fork and exec only async-signal-safe calls are made (this process has threads).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/files.h"
#include "core/format.h"
#include "core/strings.h"
#include "platform/process.h"

extern char** environ;

namespace quilo::platform {
namespace {

bool executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// argv for exec: the program and its arguments, kept alive by the strings of cmd.
std::vector<char*> argvOf(const std::string& program, const Command& cmd) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : cmd.Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

std::string signalName(int sig) {
  const char* d = ::sigdescr_np(sig);
  std::string s = d ? d : "signal " + std::to_string(sig);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

core::Error startError(const std::string& program, int err) {
  return core::Errorf("fork/exec %s: %w", program, core::OSError(static_cast<uint32_t>(err)));
}

}  // namespace

core::Result<std::string> LookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  for (const std::string& dir : core::Split(path ? path : "", ':')) {
    // Empty and relative entries name the working folder, which is not ours to trust.
    if (!dir.starts_with('/')) continue;
    std::string candidate = dir + "/" + program;
    if (executable(candidate)) return candidate;
  }
  return core::Fail(core::Errorf("exec: %q: executable file not found in $PATH", program));
}

core::Result<Exit> Run(const core::Context& ctx, const Command& cmd) {
  auto program = LookPath(cmd.Program);
  if (!program) return core::Fail(program.error());
  if (ctx.Done()) return core::Fail(ctx.Err());

  int out[2] = {-1, -1};
  if (cmd.CaptureStdout && ::pipe2(out, O_CLOEXEC) != 0)
    return core::Fail(core::Errorf("pipe: %w", core::OSError(core::LastOSErrorCode())));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!cmd.Dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.Dir.c_str());
  if (cmd.Stdin == Stdio::Null) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (cmd.CaptureStdout)
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  else if (cmd.Stdout == Stdio::Null)
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (cmd.Stderr == Stdio::Null) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv = argvOf(*program, cmd);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program->c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (cmd.CaptureStdout) ::close(out[1]);
  if (rc != 0) {
    if (cmd.CaptureStdout) ::close(out[0]);
    return core::Fail(startError(*program, rc));
  }

  // The cancel hook kills the child until it has been reaped, never a reused process ID: the
  // end is first awaited without reaping, and the flag is set before the reaping wait.
  std::mutex mu;
  bool ended = false;
  Exit exit;
  {
    auto hook = ctx.OnCancel([&] {
      std::lock_guard lock(mu);
      if (!ended) ::kill(pid, SIGKILL);
    });
    if (cmd.CaptureStdout) {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n > 0) {
          exit.Out.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          break;
        }
      }
      ::close(out[0]);
    }
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    std::lock_guard lock(mu);
    ended = true;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (ctx.Done()) return core::Fail(ctx.Err());
  if (WIFEXITED(status)) {
    exit.Code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.Code = -1;
    exit.Signal = signalName(WTERMSIG(status));
  }
  return exit;
}

core::Result<> StartDetached(const Command& cmd) {
  auto program = LookPath(cmd.Program);
  if (!program) return core::Fail(program.error());
  std::vector<char*> argv = argvOf(*program, cmd);
  const char* dir = cmd.Dir.empty() ? nullptr : cmd.Dir.c_str();
  // The grandchild reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    return core::Fail(core::Errorf("pipe: %w", core::OSError(core::LastOSErrorCode())));
  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return core::Fail(startError(*program, err));
  }
  if (child == 0) {
    ::close(report[0]);
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    int err = 0;
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0 ||
        (dir && ::chdir(dir) != 0)) {
      err = errno;
    } else {
      ::execve(argv[0], argv.data(), environ);
      err = errno;
    }
    ssize_t ignored = ::write(report[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err) && err != 0)
    return core::Fail(startError(*program, err));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return core::Fail(startError(*program, EAGAIN));
  return {};
}

}  // namespace quilo::platform
