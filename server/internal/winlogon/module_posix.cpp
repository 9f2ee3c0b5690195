/*
 * Binds the module check to ELF on POSIX builds, both the checker and the name in error texts.
 */
#include "winlogon/module_os.h"

namespace quilo::winlogon {

const char* moduleFormat() { return "ELF"; }

core::Result<> checkModuleImage(std::string data, const Arch* arch) {
  return checkELF(std::move(data), arch);
}

}  // namespace quilo::winlogon
