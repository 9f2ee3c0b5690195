// The attempt guard's file guard.json, read and rewritten by every guarded step. Whatever the
// file held, the guard answers and leaves a file it reads back.
#include "agent/guard.h"
#include "core/files.h"
#include "core/json.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quilo;
  const std::string path = fuzz::ScratchDir() + "/guard.json";
  fuzz::WriteFile(path, fuzz::Text(data, size));
  const int64_t now = 1700000000;
  agent::guard g = agent::newGuard(path);
  // An offline code is counted unless the path is locked, and a right one takes its count back.
  auto attempt = g.offlineAttempt("bob", "10.0.0.1", now);
  fuzz::Require(attempt.has_value() && attempt->locked.empty() == (attempt->count >= 1),
                "an offline code is counted unless the path is locked");
  if (attempt->locked.empty()) {
    fuzz::Require(g.offlineRight("bob", "10.0.0.1", now).has_value(), "a right code is taken back");
    auto again = g.offlineAttempt("bob", "10.0.0.1", now);
    fuzz::Require(again.has_value() && again->count == attempt->count,
                  "a right code's count is taken back");
  }
  auto push = g.allowPush("bob", "10.0.0.1", now);
  fuzz::Require(push.has_value(), "the guard answers", push ? "" : push.error().Message());
  auto failed = g.failed("10.0.0.1", now);
  fuzz::Require(failed.has_value() && *failed >= 1, "a failed logon is counted");
  auto text = core::ReadFile(path);
  agent::guard::Entries entries;
  fuzz::Require(text && core::json::DecodeInto(*text, entries).has_value(),
                "the guard leaves a file it reads");
  return 0;
}
