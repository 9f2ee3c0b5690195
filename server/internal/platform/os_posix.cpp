#include <unistd.h>

#include <climits>
#include <string_view>

#include "core/files.h"
#include "core/format.h"
#include "platform/os.h"

namespace quilo::platform {

bool IsElevated() { return ::geteuid() == 0; }

core::Result<std::string> HostName() {
  char buf[HOST_NAME_MAX + 2] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0)
    return core::Fail(core::Errorf("gethostname: %w", core::OSError(core::LastOSErrorCode())));
  return std::string(buf);
}

core::Result<std::string> SelfPath() {
  // The kernel's link is already the resolved path of the program file.
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0)
      return core::Fail(core::PathError("readlink", "/proc/self/exe", core::LastOSErrorCode()));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // A program file replaced while it runs (an update) shows as "<path> (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

}  // namespace quilo::platform
