// Test support shared by the packages' tests: temporary folders, environment overrides,
// paths of the source tree, and child processes that re-run the test binary itself in a
// named role (for tests that need a second process, such as file locks).
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quilo::testing {

// A fresh folder removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // The folder joined with a relative name, as UTF-8 text.
  std::string Join(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt removes) an environment variable for the object's life.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A path in the source tree (QUILO_SOURCE_DIR, set by CTest).
std::string SourcePath(std::string_view relative);

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, std::string_view data);

// Child roles: a test registers a function under a name; RunChild starts this test binary
// again running only that function with the given arguments, and returns its exit code.
using ChildMain = std::function<int(const std::vector<std::string>& args)>;
bool RegisterChild(const std::string& name, ChildMain fn);
int RunChild(const std::string& name, const std::vector<std::string>& args);

// Runs a program to its end with its output captured (standard input empty).
struct Ran {
  int code = -1;
  std::string out, err;
};
Ran RunProgram(const std::string& program, const std::vector<std::string>& args);

// A program built next to the tests (QUILO_BIN_DIR), with ".exe" on Windows.
std::string BinPath(std::string_view name);

// A started child that runs beside the test until Wait.
class Child {
 public:
  Child(const std::string& name, const std::vector<std::string>& args);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  int Wait();

 private:
  struct Impl;
  Impl* impl_;
};

// A count of threads that meet before they go on, on a mutex and a condition variable:
// std::latch waits on an atomic, whose wait in the mingw-w64 runtime of GCC 12 can miss its
// wake-up and hang the test.
class Latch {
 public:
  explicit Latch(int count) : left_(count) {}
  void ArriveAndWait() {
    std::unique_lock lock(mu_);
    if (--left_ <= 0) {
      cv_.notify_all();
      return;
    }
    cv_.wait(lock, [this] { return left_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_;
};

}  // namespace quilo::testing
