#include "platform/eventlog.h"

#include "platform/registry.h"

namespace quilo::platform {

core::Result<void> InstallEventSource(std::string_view source, std::string_view messageFile,
                                      uint32_t typesSupported) {
  auto key = RegistryKey::Create(std::string(kEventSourcesKey) + "\\" + std::string(source));
  if (!key) return core::Fail(key.error());
  if (auto r = key->SetExpandString("EventMessageFile", messageFile); !r) return r;
  return key->SetDword("TypesSupported", typesSupported);
}

core::Result<void> RemoveEventSource(std::string_view source) {
  return DeleteRegistryKey(std::string(kEventSourcesKey) + "\\" + std::string(source));
}

}  // namespace quilo::platform
