// A scripted server end of the logon pipe for the module's Linux tests: it takes the pipe name
// in the test's system root, accepts one connection and plays a script of lines, recording
// what the module sends. The test process runs as root, so the server is LocalSystem to the
// module's identity check.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "winsim/pipe.h"
#include "winsim/sysroot.h"

namespace credprov::testing {

// One step of the server: read a line from the module (Read), write bytes as they are (Send),
// stay silent until the module hangs up (Hold), or hang up (Close).
struct Step {
  enum Kind { Read, Send, Hold, Close } kind;
  std::string bytes;  // Send
};
inline Step ReadLine() { return {Step::Read, {}}; }
inline Step SendLine(std::string line) { return {Step::Send, line + "\n"}; }
inline Step SendRaw(std::string bytes) { return {Step::Send, std::move(bytes)}; }
inline Step HoldUntilHangUp() { return {Step::Hold, {}}; }
inline Step HangUp() { return {Step::Close, {}}; }

class FakeService {
 public:
  explicit FakeService(std::vector<Step> script, const char* name = "QuiloID-logon")
      : script_(std::move(script)) {
    auto l = winsim::PipeListener::Create(name);
    if (!l) {
      ADD_FAILURE() << "listen: " << l.error().message;
      return;
    }
    listener_.emplace(std::move(*l));
    thread_ = std::thread([this] { run(); });
  }
  ~FakeService() {
    Stop();
    if (thread_.joinable()) thread_.join();
  }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Waits until the script has run and the module hung up (or nobody came, after Stop).
  std::vector<std::string> Received() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
    return received_;
  }
  bool Connected() {
    std::lock_guard lock(mu_);
    return connected_;
  }
  // Ends an Accept that nobody answers.
  void Stop() {
    if (listener_) listener_->Close();
  }

 private:
  void run() {
    auto c = listener_->Accept();
    if (c) {
      {
        std::lock_guard lock(mu_);
        connected_ = true;
      }
      play(*c);
    }
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

  // The next line from the module (without LF); false at the end of the input.
  bool readLine(winsim::PipeConnection& c, std::string& line) {
    for (;;) {
      if (size_t lf = pending_.find('\n'); lf != std::string::npos) {
        line = pending_.substr(0, lf);
        pending_.erase(0, lf + 1);
        return true;
      }
      char buf[512];
      auto n = c.Read(buf, sizeof buf);
      if (!n) return false;
      pending_.append(buf, *n);
    }
  }

  void record(std::string line) {
    std::lock_guard lock(mu_);
    received_.push_back(std::move(line));
  }

  void play(winsim::PipeConnection& c) {
    std::string line;
    for (const Step& s : script_) {
      switch (s.kind) {
        case Step::Read:
          if (!readLine(c, line)) return;
          record(line);
          break;
        case Step::Send:
          if (!c.Write(s.bytes)) return;
          break;
        case Step::Hold:
          while (readLine(c, line)) record(line);
          return;
        case Step::Close:
          return;
      }
    }
    while (readLine(c, line)) record(line);  // anything more the module says
  }

  std::vector<Step> script_;
  std::optional<winsim::PipeListener> listener_;  // (not default-constructed)
  std::thread thread_;
  std::string pending_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false, connected_ = false;
  std::vector<std::string> received_;
};

// An impostor: a process that is not LocalSystem owns the pipe name (it could write the pipe
// folder). It takes one connection, says nothing, and ends when the client hangs up; its exit
// code is 0 when it was reached and saw the hang-up.
class Impostor {
 public:
  Impostor() {
    namespace fs = std::filesystem;
    fs::create_directories(winsim::SystemPath("pipe"));
    fs::permissions(winsim::SystemRoot(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(winsim::SystemPath("pipe"), fs::perms::all);
    int ready[2];
    if (pipe(ready) != 0) ADD_FAILURE() << "pipe";
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      (void)!setgid(65534);  // may be refused in a container; the user is what counts
      if (setuid(65534) != 0) _exit(3);
      auto l = winsim::PipeListener::Create("QuiloID-logon");
      if (!l) _exit(4);
      (void)!write(ready[1], "r", 1);
      auto c = l->Accept();
      char b;
      while (c && c->Read(&b, 1)) {
      }
      _exit(c ? 0 : 5);
    }
    close(ready[1]);
    char r;
    if (::read(ready[0], &r, 1) != 1) ADD_FAILURE() << "the impostor did not start";
    close(ready[0]);
  }
  // Waits for the impostor to end and gives its exit code.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_;
};

}  // namespace credprov::testing
