#include "platform/process.h"

#include "core/format.h"

namespace quilo::platform {

std::optional<core::Error> Exit::Err() const {
  if (!Signal.empty()) return core::Error("signal: " + Signal);
  if (Code != 0) return core::Errorf("exit status %d", Code);
  return std::nullopt;
}

}  // namespace quilo::platform
