// The module format of this platform's logon modules, for the module check.
#pragma once

#include <string>

#include "core/error.h"
#include "winlogon/image.h"

namespace quilo::winlogon {

// "PE" on Windows, "ELF" on the Linux stand-in.
const char* moduleFormat();
// The format's check of a module file's bytes (checkPE or checkELF).
core::Result<> checkModuleImage(std::string data, const Arch* arch);

}  // namespace quilo::winlogon
