/*
 * Reads the module file and hands its bytes to the platform's format check; a read error gets the
 * format's name in front.
 */
#include "winlogon/module.h"

#include "core/format.h"
#include "winlogon/module_os.h"

namespace quilo::winlogon {

core::Result<> CheckDLL(const std::string& path) {
  auto data = readModuleFile(path);
  if (!data) return core::Fail(core::Errorf("не %s: %w", moduleFormat(), data.error()));
  return checkModuleImage(std::move(*data), ownArch());
}

}  // namespace quilo::winlogon
