// The PE reader and the module check of PE images: DLLs and an executable built by the
// mingw-w64 toolchain for these tests, and small images made here for the limits.
#include "winlogon/image.h"

#include <gtest/gtest.h>

#include <cstring>

#include "winlogon/image_test_support.h"

namespace quilo::winlogon {
namespace {

const Arch* amd64 = findArch("amd64");

std::string errorOf(const core::Result<>& r) { return r ? "" : r.error().Message(); }

TEST(PEModuleCheck, BuiltImages) {
  struct Case {
    std::string file;
    std::string want;  // empty: usable
  } cases[] = {
      {"provider.dll", ""},
      {"regonly.dll", "нет DllGetClassObject"},
      {"noexports.dll", "нет DllGetClassObject"},  // the linker writes an empty table
      {"app.exe", "не DLL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string data = test::ReadImage(c.file);
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(errorOf(checkPE(data, amd64)), c.want);
  }
  auto img = peImage::Parse(test::ReadImage("provider.dll"));
  ASSERT_TRUE(img.has_value()) << img.error().Message();
  auto names = exportNames(*img);
  ASSERT_TRUE(names.has_value()) << names.error().Message();
  EXPECT_EQ(*names, (std::vector<std::string>{"DllGetClassObject", "DllRegisterServer"}));
}

TEST(PEModuleCheck, MachineOfTheBuild) {
  std::string dll = test::ReadImage("provider.dll");
  ASSERT_FALSE(dll.empty());
  EXPECT_EQ(errorOf(checkPE(dll, findArch("arm64"))), "модуль собран для 0x8664, машина — arm64");
  // A 32-bit machine field (the toolchain builds no 32-bit DLL): the machine message.
  uint32_t peAt;
  std::memcpy(&peAt, dll.data() + 0x3c, 4);
  std::string x86 = dll;
  x86[peAt + 4] = '\x4c';
  x86[peAt + 5] = '\x01';
  EXPECT_EQ(errorOf(checkPE(x86, amd64)), "модуль собран для 0x14c, машина — amd64");
  // Without an entry of the table for the build, the machine is not checked.
  EXPECT_EQ(errorOf(checkPE(x86, nullptr)), "");
  EXPECT_EQ(findArch("riscv64"), nullptr);
  ASSERT_NE(ownArch(), nullptr);
  EXPECT_EQ(ownArch()->name, "amd64");
}

TEST(PEModuleCheck, CraftedLimits) {
  std::vector<std::string> many;
  for (int i = 0; i < 4097; ++i) many.push_back("Export" + std::to_string(i));
  std::vector<std::string> limit(many.begin(), many.end() - 2);
  limit.push_back("DllGetClassObject");  // 4096 names: still read

  test::PEImageSpec outside;
  outside.names = {"DllGetClassObject"};
  outside.exportRVA = 0x9000;
  test::PEImageSpec spaced;
  spaced.names = {" \tDllGetClassObject \n"};
  test::PEImageSpec pe32;
  pe32.names = {"DllGetClassObject"};
  pe32.pe32 = true;
  test::PEImageSpec noDirectory;
  noDirectory.names = {"DllGetClassObject"};
  noDirectory.exportRVA = 0;
  test::PEImageSpec tooMany;
  tooMany.names = many;
  test::PEImageSpec atLimit;
  atLimit.names = limit;

  struct Case {
    std::string name;
    std::string image;
    std::string want;
  } cases[] = {
      {"4097 names", test::CraftPE(tooMany), "таблица экспорта: слишком много имён"},
      {"4096 names", test::CraftPE(atLimit), ""},
      {"export directory outside every section", test::CraftPE(outside),
       "таблица экспорта: адрес 0x9000 вне секций"},
      {"names trimmed", test::CraftPE(spaced), ""},
      {"32-bit optional header", test::CraftPE(pe32), "таблица экспорта: нет"},
      {"export directory address 0", test::CraftPE(noDirectory), "таблица экспорта: нет"},
      {"empty file", "", "не PE: нет заголовка MZ"},
      {"cut in the section table", test::CraftPE(spaced).substr(0, 0x150),
       "не PE: обрыв таблицы секций"},
      {"cut before the export directory ends", test::CraftPE(spaced).substr(0, 0x200 + 20),
       "таблица экспорта: секция \".edata\": данные 0x0..0x28 за концом её данных в файле"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf(checkPE(c.image, amd64)), c.want);
  }
}

TEST(PEModuleCheck, NameReadingStopsAtTheFirstUnreadableByte) {
  // The section's data in the file ends in the middle of the name: the name is what could be
  // read, not an error.
  test::PEImageSpec spec;
  spec.names = {"DllGetClassObject"};
  spec.rawCut = 6;
  auto img = peImage::Parse(test::CraftPE(spec));
  ASSERT_TRUE(img.has_value()) << img.error().Message();
  auto names = exportNames(*img);
  ASSERT_TRUE(names.has_value()) << names.error().Message();
  EXPECT_EQ(*names, (std::vector<std::string>{"DllGet"}));
}

}  // namespace
}  // namespace quilo::winlogon
