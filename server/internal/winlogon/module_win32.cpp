/*
 * Binds the module check to PE on Windows, both the checker and the name in error texts.
 */
#include "winlogon/module_os.h"

namespace quilo::winlogon {

const char* moduleFormat() { return "PE"; }

core::Result<> checkModuleImage(std::string data, const Arch* arch) {
  return checkPE(std::move(data), arch);
}

}  // namespace quilo::winlogon
