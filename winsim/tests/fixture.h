// Test support for the stand-in's tests: a fresh system root per test, child processes made
// by fork (the library is Linux only), and running the winsim command.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace winsim::testing {

// A temporary folder set as QUILO_SYSROOT for the test's life, removed afterwards.
class SysrootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/winsim-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::chmod(tmpl, 0755);  // as the real root: readable by every user
    const char* old = std::getenv("QUILO_SYSROOT");
    if (old) old_ = old;
    ::setenv("QUILO_SYSROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    if (old_)
      ::setenv("QUILO_SYSROOT", old_->c_str(), 1);
    else
      ::unsetenv("QUILO_SYSROOT");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string Path(std::string_view rel) const { return root_ + "/" + std::string(rel); }

  std::string root_;
  std::optional<std::string> old_;
};

// Runs fn in a forked child and returns its exit status (fn's result), or -1 when it died by a
// signal. Children must not use GoogleTest assertions: they report through the status.
inline int RunInChild(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A forked child that runs beside the test; killed (SIGKILL) and collected when the object goes.
class ForkedChild {
 public:
  explicit ForkedChild(const std::function<int()>& fn) {
    pid_ = ::fork();
    if (pid_ == 0) ::_exit(fn());
  }
  ~ForkedChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Waits for the child's end: its exit status, or -1 after a signal.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

// Waits until pred holds, polling; false when limit passed first.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The winsim command (or another program built beside it) in QUILO_BIN_DIR.
inline std::string BinPath(std::string_view name) {
  const char* dir = std::getenv("QUILO_BIN_DIR");
  return std::string(dir ? dir : ".") + "/" + std::string(name);
}

struct Ran {
  int code = -1;
  std::string out, err;
};

// Runs the winsim command with args (no shell) and captures its output.
inline Ran RunWinsim(const std::vector<std::string>& args) {
  char tmpl[] = "/tmp/winsim-out-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string out = dir + "/out", err = dir + "/err";
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    std::string prog = BinPath("winsim");
    argv.push_back(prog.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr) ||
        !std::freopen("/dev/null", "r", stdin))
      ::_exit(126);
    ::execv(prog.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  Ran r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  auto slurp = [](const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  r.out = slurp(out);
  r.err = slurp(err);
  std::filesystem::remove_all(dir);
  return r;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteText(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

}  // namespace winsim::testing
