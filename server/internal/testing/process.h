// A program run with pipes to its standard input, output and error, for tests that talk to
// it while it runs: read what it shows before it waits, answer its prompt, interrupt it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/testing.h"

namespace quilo::testing {

// The operating system's side of a started program (process_posix.cpp, process_win32.cpp).
class OSProcess {
 public:
  // Starts program with args; throws std::runtime_error when it cannot be started.
  static std::unique_ptr<OSProcess> Start(const std::string& program,
                                          const std::vector<std::string>& args);
  virtual ~OSProcess() = default;
  // Up to n bytes of standard output or error; 0 at the end.
  virtual size_t ReadOut(char* buf, size_t n) = 0;
  virtual size_t ReadErr(char* buf, size_t n) = 0;
  virtual void WriteIn(std::string_view text) = 0;
  virtual void CloseIn() = 0;
  // Ctrl+C: SIGINT on Linux, a console break on Windows.
  virtual void Interrupt() = 0;
  virtual void Kill() = 0;
  // Waits for the end; the exit code.
  virtual int Wait() = 0;
};

class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args);
  ~Process();  // kills the program if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Reads standard output until what was read contains marker, or the output ends; returns
  // all the output read so far.
  std::string ReadUntil(std::string_view marker);
  void Write(std::string_view text) { os_->WriteIn(text); }
  void CloseInput() { os_->CloseIn(); }
  void Interrupt() { os_->Interrupt(); }
  // Closes standard input and waits for the end: all output, error output, exit code.
  Ran Wait();

 private:
  std::unique_ptr<OSProcess> os_;
  std::string out_, err_;
  std::thread errReader_;
  bool waited_ = false;
};

}  // namespace quilo::testing
