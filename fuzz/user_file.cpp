// A user's pairing file in the state folder. A file that loads saves to one that loads to the
// same pairings.
#include "agent/config.h"
#include "core/files.h"
#include "core/json.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quilo;
  agent::Config config;
  config.StateDir = fuzz::ScratchDir() + "/users";
  static const bool made = core::mkdirAll(config.StateDir).has_value();
  fuzz::Require(made, "the state folder exists");
  fuzz::WriteFile(*config.userPath("bob"), fuzz::Text(data, size));
  auto file = config.LoadUser("bob");
  if (!file) return 0;
  config.Users();
  fuzz::Require(file->User == "bob", "a pairing file belongs to the user it is named after");
  std::string encoded = core::json::Encode(*file);
  fuzz::Require(config.SaveUser(*file).has_value(), "a loaded pairing file saves");
  auto back = config.LoadUser("bob");
  fuzz::Require(back.has_value(), "a saved pairing file loads",
                back ? "" : back.error().Message());
  fuzz::Require(core::json::Encode(*back) == encoded, "a saved pairing file loads as it was",
                encoded);
  return 0;
}
