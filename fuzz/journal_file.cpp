// The login event journal portal-events.jsonl, read line by line for an upload. Every event
// read back encodes to one line that reads back as the same event.
#include "agent/journal.h"
#include "core/json.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quilo;
  auto events = agent::readEvents(fuzz::Text(data, size));
  fuzz::Require(events.size() <= agent::kJournalKeep, "the journal keeps its newest events");
  for (const agent::LoginEvent& e : events) {
    std::string line = core::json::Encode(e);
    fuzz::Require(line.find('\n') == std::string::npos, "an event is one line", line);
    auto back = agent::readEvents(line + "\n");
    fuzz::Require(line.size() > agent::kJournalMaxLine ||
                      (back.size() == 1 && core::json::Encode(back.front()) == line),
                  "an event reads back as it was", line);
  }
  return 0;
}
