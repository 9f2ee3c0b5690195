#include "platform/eventlog.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/registry.h"
#include "testing/testing.h"

namespace quilo::platform {
namespace {

TEST(EventLog, ASourceIsRegisteredWrittenToAndRemoved) {
  testing::TempDir sysroot;
  testing::ScopedEnv root("QUILO_SYSROOT", sysroot.path().string());
  std::string source = "QuiloTest" + std::to_string(std::random_device{}() % 100000);
  ASSERT_TRUE(InstallEventSource(source, "%SystemRoot%\\System32\\EventCreate.exe", 7));
  auto key = RegistryKey::Open(std::string(kEventSourcesKey) + "\\" + source);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key->GetString("EventMessageFile"), "%SystemRoot%\\System32\\EventCreate.exe");
  EXPECT_EQ(*key->GetDword("TypesSupported"), 7u);

  auto log = EventLog::Open(source);
  ASSERT_TRUE(log) << log.error().Message();
  EXPECT_TRUE(log->Write(EventType::Information, 1, "служба Quilo ID запущена"));
  EXPECT_TRUE(log->Write(EventType::Warning, 2, "two\nlines"));
  EXPECT_TRUE(log->Write(EventType::Error, 1, "служба: сбой"));
  log->Close();
  EXPECT_FALSE(log->Write(EventType::Information, 1, "closed"));

  ASSERT_TRUE(RemoveEventSource(source));
  EXPECT_FALSE(RegistryKeyExists(std::string(kEventSourcesKey) + "\\" + source));
}

}  // namespace
}  // namespace quilo::platform
