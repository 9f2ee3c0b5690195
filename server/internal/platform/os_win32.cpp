#include "platform/os_win32.h"

#include <optional>

#include "core/files.h"
#include "core/format.h"
#include "platform/os.h"
#include "platform/process.h"

namespace quilo::platform {
using win32::UniqueHandle;

bool IsElevated() {
  UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size))
    return false;
  return elevation.TokenIsElevated != 0;
}

core::Result<std::string> HostName() {
  std::wstring buf(64, L'\0');
  for (;;) {
    DWORD n = static_cast<DWORD>(buf.size());
    if (GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &n)) {
      buf.resize(n);
      return win32::Narrow(buf);
    }
    DWORD code = GetLastError();
    if (code != ERROR_MORE_DATA || n <= buf.size())
      return core::Fail(core::Errorf("GetComputerNameEx: %w", core::OSError(code)));
    buf.resize(n);
  }
}

namespace {

// The final path of a file, links resolved, without the "\\?\" prefix of the answer.
std::optional<std::wstring> finalPath(const std::wstring& path) {
  UniqueHandle h(CreateFileW(path.c_str(), 0,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return std::nullopt;
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n);
  }
  if (buf.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + buf.substr(8);
  if (buf.starts_with(L"\\\\?\\")) return buf.substr(4);
  return buf;
}

}  // namespace

core::Result<std::string> SelfPath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0)
      return core::Fail(core::Errorf("GetModuleFileName: %w", core::OSError(GetLastError())));
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  if (auto resolved = finalPath(buf)) return win32::Narrow(*resolved);
  return win32::Narrow(buf);
}

namespace win32 {

std::wstring QuoteArg(const std::wstring& a) { return Wide(platform::QuoteArg(Narrow(a))); }

}  // namespace win32

}  // namespace quilo::platform
