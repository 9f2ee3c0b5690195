// The registry port on both targets: the real registry under Wine, the stand-in on Linux
// (a temporary system root).
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <random>

#include "core/files.h"
#include "platform/winerror.h"
#include "testing/testing.h"

namespace quilo::platform {
namespace {

// Gives each test a base key with a random name, so that runs on the real registry do not meet,
// and removes it afterwards. The member order matters: root_ takes its path from sysroot_, and the
// destructor body deletes the keys while both still stand.
class Registry : public ::testing::Test {
 protected:
  Registry()
      : root_("QUILO_SYSROOT", sysroot_.path().string()),
        base_("SOFTWARE\\QuiloTest-" + std::to_string(std::random_device{}())) {}
  ~Registry() override {
    // Deepest first: a key with subkeys cannot be deleted.
    for (const char* sub : {"\\A\\B", "\\A", ""}) (void)DeleteRegistryKey(base_ + sub);
  }
  testing::TempDir sysroot_;
  testing::ScopedEnv root_;
  std::string base_;
};

TEST_F(Registry, ValuesWrittenReadBack) {
  auto key = RegistryKey::Create(base_ + "\\A\\B");  // creates the parents too
  ASSERT_TRUE(key) << key.error().Message();
  ASSERT_TRUE(key->SetString("", "Quilo ID"));
  ASSERT_TRUE(key->SetExpandString("Path", "%SystemRoot%\\System32\\EventCreate.exe"));
  // The largest value, to show that all 32 bits come back unsigned.
  ASSERT_TRUE(key->SetDword("SafeModeBypass", 0xFFFFFFFFu));
  ASSERT_TRUE(key->SetMultiString("List", {"один", "two words"}));
  ASSERT_TRUE(key->SetString("Empty", ""));

  // A second object on the same key, while the first stays open, reads what the first wrote.
  auto again = RegistryKey::Open(base_ + "\\a\\b");  // names without regard to case
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again->GetString(""), "Quilo ID");
  EXPECT_EQ(*again->GetString("path"), "%SystemRoot%\\System32\\EventCreate.exe");
  EXPECT_EQ(*again->GetDword("SafeModeBypass"), 0xFFFFFFFFu);
  EXPECT_EQ(*again->GetMultiString("List"), (std::vector<std::string>{"один", "two words"}));
  EXPECT_EQ(*again->GetString("Empty"), "");
  EXPECT_TRUE(RegistryKeyExists(base_ + "\\A"));
  EXPECT_EQ(*RegistryKey::Open(base_)->SubKeys(), (std::vector<std::string>{"A"}));

  ASSERT_TRUE(key->DeleteValue("List"));
  // The deletion made through key is seen through again, without opening the key anew.
  EXPECT_TRUE(core::Is(again->GetMultiString("List").error(), core::ErrNotExist));
  // Only B goes; A stays for the destructor to remove.
  ASSERT_TRUE(DeleteRegistryKey(base_ + "\\A\\B"));
  EXPECT_FALSE(RegistryKeyExists(base_ + "\\A\\B"));
}

TEST_F(Registry, AbsentAndRefusedAreToldApart) {
  auto missing = RegistryKey::Open(base_ + "\\Nobody");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Is(missing.error(), core::ErrNotExist)) << missing.error().Message();
  // The same error answers to the portable kind and to its Win32 number.
  EXPECT_TRUE(IsWinError(missing.error(), kErrorFileNotFound));
  EXPECT_FALSE(RegistryKeyExists(base_ + "\\Nobody"));
  auto gone = DeleteRegistryKey(base_ + "\\Nobody");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(core::Is(gone.error(), core::ErrNotExist)) << gone.error().Message();

  auto key = RegistryKey::Create(base_ + "\\A\\B");
  ASSERT_TRUE(key);
  auto value = key->GetDword("Nothing");
  ASSERT_FALSE(value);
  EXPECT_TRUE(core::Is(value.error(), core::ErrNotExist)) << value.error().Message();
  // The text looks like a number, yet the stored type decides, so GetDword converts nothing.
  ASSERT_TRUE(key->SetString("Text", "1"));
  EXPECT_TRUE(IsWinError(key->GetDword("Text").error(), kErrorUnsupportedType));

  // A key with subkeys is refused, as RegDeleteKeyEx refuses it.
  auto parent = DeleteRegistryKey(base_ + "\\A");
  ASSERT_FALSE(parent);
  EXPECT_TRUE(core::Is(parent.error(), ErrAccessDenied)) << parent.error().Message();
  // A refusal must not look like an absent key, or a caller could take the key for already
  // deleted.
  EXPECT_FALSE(core::Is(parent.error(), core::ErrNotExist));
  EXPECT_TRUE(RegistryKeyExists(base_ + "\\A\\B"));
}

}  // namespace
}  // namespace quilo::platform
