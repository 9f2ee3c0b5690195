// Test support on Linux: the stand-in serves every facility the module uses, and each test
// binary works under a system root of its own, never the machine's.
#include <gtest/gtest.h>

#include "test_fakes.h"
#include "testing/testing.h"

namespace credprov::testing {

bool MissingUnderWine(const char*) { return false; }

namespace {

class SandboxRoot : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<quilo::testing::TempDir>();
    env_ = std::make_unique<quilo::testing::ScopedEnv>("QUILO_SYSROOT", dir_->path().string());
  }
  void TearDown() override {
    env_.reset();
    dir_.reset();
  }

 private:
  std::unique_ptr<quilo::testing::TempDir> dir_;
  std::unique_ptr<quilo::testing::ScopedEnv> env_;
};

[[maybe_unused]] auto* sandbox = ::testing::AddGlobalTestEnvironment(new SandboxRoot);

}  // namespace
}  // namespace credprov::testing
