// The configuration file config.json. A file that loads saves to one that loads to the same
// configuration.
#include "agent/config.h"
#include "core/json.h"
#include "fuzz.h"

// Writes the input to a scratch file, loads it, and compares the indented JSON of that
// configuration with the one loaded back after a save; input that LoadConfig refuses ends the run
// without a finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quilo;
  const std::string& dir = fuzz::ScratchDir();
  const std::string path = dir + "/config.json", saved = dir + "/saved.json";
  const agent::Locations where = agent::Locations::Under(dir + "/ProgramData");
  fuzz::WriteFile(path, fuzz::Text(data, size));
  auto config = agent::LoadConfig(path, where);
  if (!config) return 0;
  // Results are dropped: these calls only have to survive whatever values the file held.
  config->Timeout();
  config->Host();
  config->NumberMatchingPolicy();
  config->OfflinePolicy();
  config->WindowsScope();
  config->WindowsExempt("Administrator");
  std::string encoded = core::json::EncodeIndent(*config);
  fuzz::Require(agent::SaveConfig(saved, *config).has_value(), "a loaded configuration saves");
  auto back = agent::LoadConfig(saved, where);
  // The detail argument is evaluated even when the check passes, so error() is read only on
  // failure.
  fuzz::Require(back.has_value(), "a saved configuration loads",
                back ? "" : back.error().Message());
  // Dereferencing is fine here because Require aborts when back holds an error.
  fuzz::Require(core::json::EncodeIndent(*back) == encoded,
                "a saved configuration loads as it was", encoded);
  return 0;
}
