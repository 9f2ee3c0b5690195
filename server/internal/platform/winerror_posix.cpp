#include "platform/winerror.h"
#include "winsim/error.h"

namespace quilo::platform {

std::string winErrorText(uint32_t code) { return winsim::ErrorText(code); }

}  // namespace quilo::platform
