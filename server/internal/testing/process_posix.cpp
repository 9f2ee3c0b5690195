#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "testing/process.h"

extern char** environ;

namespace quilo::testing {
namespace {

class PosixProcess : public OSProcess {
 public:
  PosixProcess(const std::string& program, const std::vector<std::string>& args) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
      throw std::runtime_error("pipe");
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) throw std::runtime_error("spawn " + program);
  }
  ~PosixProcess() override {
    for (int fd : {in_, out_, err_})
      if (fd >= 0) close(fd);
  }

  size_t ReadOut(char* buf, size_t n) override { return readSome(out_, buf, n); }
  size_t ReadErr(char* buf, size_t n) override { return readSome(err_, buf, n); }
  void WriteIn(std::string_view text) override {
    while (!text.empty() && in_ >= 0) {
      ssize_t n = write(in_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.remove_prefix(static_cast<size_t>(n));
    }
  }
  void CloseIn() override {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  void Interrupt() override { kill(pid_, SIGINT); }
  void Kill() override { kill(pid_, SIGKILL); }
  int Wait() override {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
  }

 private:
  static size_t readSome(int fd, char* buf, size_t n) {
    for (;;) {
      ssize_t got = read(fd, buf, n);
      if (got < 0 && errno == EINTR) continue;
      return got > 0 ? static_cast<size_t>(got) : 0;
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
};

}  // namespace

std::unique_ptr<OSProcess> OSProcess::Start(const std::string& program,
                                            const std::vector<std::string>& args) {
  signal(SIGPIPE, SIG_IGN);  // a write to a program that has ended fails instead
  return std::make_unique<PosixProcess>(program, args);
}

}  // namespace quilo::testing
