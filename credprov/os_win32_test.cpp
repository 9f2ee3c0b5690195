// Test support on Windows: Wine leaves some of the facilities the module uses unimplemented
// (credential protection aborts the process, LSA refuses untrusted connections); tests that
// need them say so and are skipped there.
#include <gtest/gtest.h>
#include <windows.h>

namespace credprov::testing {

bool MissingUnderWine(const char* facility) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!ntdll || !GetProcAddress(ntdll, "wine_get_version")) return false;
  std::printf("Wine has no working %s; skipped\n", facility);
  return true;
}

}  // namespace credprov::testing
