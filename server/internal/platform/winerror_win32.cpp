#include "core/files.h"
#include "platform/winerror.h"

namespace quilo::platform {

std::string winErrorText(uint32_t code) { return core::OSError(code).Message(); }

}  // namespace quilo::platform
