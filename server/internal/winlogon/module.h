// The module check: whether the logon screen will be able to load the registered credential
// provider module, judged from the file alone (it is never loaded). The Windows build reads
// it as a PE image (this machine's architecture, a DLL, exporting DllGetClassObject); the
// Linux build, whose stand-in registers a shared object, reads it as an ELF file in the same
// steps.
#pragma once

#include <string>

#include "core/error.h"

namespace quilo::winlogon {

// None when the module at path is usable; otherwise why not ("не PE: …", "не DLL", …).
core::Result<> CheckDLL(const std::string& path);

}  // namespace quilo::winlogon
