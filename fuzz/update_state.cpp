// The update engine's inputs from outside (the first byte picks which): its state file
// state.json, the output of the installed program's `doctor -json`, and an installer log.
// A state that loads saves and loads again to the same state, and a pending report stays
// readable after delivery; an installer log gives an excerpt of at most 600 bytes.
#include "core/files.h"
#include "core/json.h"
#include "fuzz.h"
#include "update/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quilo;
  if (size == 0) return 0;
  std::string_view text = fuzz::Text(data + 1, size - 1);
  static const std::string dir = [] {
    std::string d = fuzz::ScratchDir() + "/update";
    (void)core::mkdirAll(d);
    return d;
  }();
  switch (data[0] % 3) {
    case 0: {
      fuzz::WriteFile(dir + "/state.json", text);
      auto pending = update::TakePending(dir);
      auto st = update::load(dir);
      if (!st) return 0;
      std::string encoded = core::json::Encode(*st);
      fuzz::Require(update::save(dir, *st).has_value(), "a loaded state saves");
      auto again = update::load(dir);
      fuzz::Require(again && core::json::Encode(*again) == encoded,
                    "a saved state loads to the same state", encoded);
      if (pending) {
        fuzz::Require(update::Delivered(dir, *pending).has_value(), "delivery saves");
        fuzz::Require(update::load(dir).has_value() && !update::TakePending(dir),
                      "a delivered report is gone");
      }
      return 0;
    }
    case 1: {
      update::Options o;
      o.Bin = "quilo";
      o.Exec = [&](const core::Context&, const std::string&, const std::vector<std::string>&) {
        return update::ExecResult{std::string(text), std::nullopt};
      };
      auto report = update::doctor(o, core::Context::Background());
      if (report) (void)core::json::Encode(*report);
      return 0;
    }
    default: {
      fuzz::WriteFile(dir + "/pkg.msi.log", text);
      std::string tail = update::msiLogTail(dir + "/pkg.msi.log");
      fuzz::Require(tail.size() <= 600, "the excerpt is at most 600 bytes", tail);
      return 0;
    }
  }
}
