#include <windows.h>

#include <cstdint>

namespace quilo::winlogon {

uint32_t ownPID() { return GetCurrentProcessId(); }

// Wine creates further pipe instances despite the first-instance flag.
bool firstInstanceEnforced() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
}

}  // namespace quilo::winlogon
