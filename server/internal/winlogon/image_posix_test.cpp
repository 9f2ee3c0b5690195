// The ELF reader and the module check of ELF objects built on this host for these tests.
#include <gtest/gtest.h>

#include "winlogon/image.h"
#include "winlogon/image_test_support.h"

namespace quilo::winlogon {
namespace {

// Each case is meant to stop at a different point of checkELF, and the exact message shows which
// one. The 40-byte cut keeps the 16-byte identification but not the 64-byte header; the 4096-byte
// cut keeps the header but loses the section table.
TEST(ELFModuleCheck, BuiltAndAlteredObjects) {
  std::string provider = test::ReadImage("provider.so");
  // The bytes are patched by index below, which needs a file that was really read.
  ASSERT_FALSE(provider.empty());
  std::string x86 = provider;
  // The machine field is little-endian at offset 18, so bytes 3 and 0 read back as 0x3.
  x86[18] = 3;  // EM_386
  x86[19] = 0;
  struct Case {
    std::string name;
    std::string data;
    std::string want;  // empty: usable
  } cases[] = {
      {"provider.so", provider, ""},
      {"regonly.so", test::ReadImage("regonly.so"), "нет DllGetClassObject"},
      {"hidden.so (the symbol is not exported)", test::ReadImage("hidden.so"),
       "нет DllGetClassObject"},
      {"many.so (4097 exports)", test::ReadImage("many.so"),
       "таблица экспорта: слишком много имён"},
      {"app (a position-independent executable)", test::ReadImage("app"),
       "не разделяемая библиотека"},
      {"module.o", test::ReadImage("module.o"), "не разделяемая библиотека"},
      {"another machine", x86, "модуль собран для 0x3, машина — amd64"},
      {"a PE image", test::ReadImage("provider.dll"), "не ELF: нет подписи ELF"},
      {"cut in the header", provider.substr(0, 40), "не ELF: обрыв заголовка"},
      {"cut before the section table", provider.substr(0, 4096), "не ELF: обрыв таблицы секций"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The architecture is fixed, not taken from ownArch, because the expected messages name amd64.
    auto r = checkELF(c.data, findArch("amd64"));
    EXPECT_EQ(r ? "" : r.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace quilo::winlogon
