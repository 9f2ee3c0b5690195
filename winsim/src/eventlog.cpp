/*
 * Keeps an application event log as a file with one JSON object per line, and registers event
 * sources as registry keys. ReportEvent rewrites the file under a lock, dropping the oldest lines
 * once it is full. ReadEvents takes no lock, checks the lines in order and returns the newest
 * matches, oldest first. The registry and the log are not tied together here: ReportEvent does not
 * look the source up, so a caller that needs a registered one calls OpenEventSource first.
 */
#include "winsim/eventlog.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <deque>
#include <nlohmann/json.hpp>

#include "store.h"
#include "winsim/registry.h"
#include "winsim/sysroot.h"

namespace winsim {
namespace {

using nlohmann::json;

std::string logFile() { return SystemPath("eventlog/Application.jsonl"); }

// A backslash would make the name reach into a deeper key, and an empty name would leave the path
// pointing at the parent of the sources, which RemoveEventSource would then delete as a tree. op
// only names the operation in the error.
Result<std::string> sourceKey(std::string_view source, std::string_view op) {
  if (source.empty() || source.find('\\') != std::string_view::npos)
    return Fail(MakeError(kErrorInvalidParameter,
                          std::string(op) + " \"" + std::string(source) + "\"", "bad source name"));
  return std::string(kEventSourcesKey) + "\\" + std::string(source);
}

bool parseType(std::string_view name, EventType& type) {
  for (EventType t : {EventType::kError, EventType::kWarning, EventType::kInformation})
    if (name == EventTypeName(t)) {
      type = t;
      return true;
    }
  return false;
}

}  // namespace

std::string_view EventTypeName(EventType type) {
  switch (type) {
    case EventType::kError:
      return "error";
    case EventType::kWarning:
      return "warning";
    case EventType::kInformation:
      return "information";
  }
  return "information";
}

Result<void> AddEventSource(std::string_view source, std::string_view message_file,
                            uint32_t types_supported) {
  auto key = sourceKey(source, "RegisterEventSource");
  if (!key) return Fail(key.error());
  // The edits go in as one list, with the key created ahead of the values that belong in it.
  return ApplyEdits({
      {RegistryEdit::Op::kCreateKey, *key, {}, {}},
      {RegistryEdit::Op::kSetValue, *key, "EventMessageFile",
       Value::ExpandSz(std::string(message_file))},
      {RegistryEdit::Op::kSetValue, *key, "TypesSupported", Value::Dword(types_supported)},
  });
}

Result<void> RemoveEventSource(std::string_view source) {
  auto key = sourceKey(source, "DeregisterEventSource");
  if (!key) return Fail(key.error());
  return DeleteTree(*key);
}

Result<void> OpenEventSource(std::string_view source) {
  auto key = sourceKey(source, "RegisterEventSource");
  if (!key) return Fail(key.error());
  // Only a missing key gets the clearer message; other failures pass through unchanged.
  if (auto r = OpenKey(*key); !r) {
    if (r.error().code == kErrorFileNotFound)
      return Fail(MakeError(kErrorFileNotFound,
                            "RegisterEventSource \"" + std::string(source) + "\"",
                            "the source is not registered"));
    return r;
  }
  return {};
}

Result<void> ReportEvent(std::string_view source, EventType type, uint32_t id,
                         std::string_view text) {
  json entry = {{"time", static_cast<int64_t>(std::time(nullptr))},
                {"source", std::string(source)},
                {"type", std::string(EventTypeName(type))},
                {"id", id},
                {"text", std::string(text)}};
  // Indent -1 keeps the object on one line and JSON escapes line breaks in the text, so one entry
  // is one line. Invalid UTF-8 is replaced, where the default handler would throw.
  std::string line = entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";

  if (auto r = internal::MakeDirs(SystemPath("eventlog"), 0755); !r) return r;
  // Held until the return, so an event added by another process between the read and the
  // replacement cannot be lost.
  auto lock = internal::FileLock::Acquire(SystemPath("eventlog/Application.lock"));
  if (!lock) return Fail(lock.error());
  auto current = internal::ReadOptional(logFile());
  if (!current) return Fail(current.error());
  std::string data = current->value_or("");
  if (!data.empty() && data.back() != '\n') data += '\n';  // a line cut short stays its own line
  // Full: the oldest entries make room, as the Windows log overwrites them.
  size_t lines = static_cast<size_t>(std::count(data.begin(), data.end(), '\n'));
  // Makes room for the new line as well: a log exactly at capacity drops one line, and one that is
  // two over drops three. Comparing before subtracting keeps the unsigned result from wrapping.
  size_t drop = lines + 1 > kEventLogCapacity ? lines + 1 - kEventLogCapacity : 0;
  size_t cut = 0;
  // cut moves to just past the next line feed on each turn. There are at least drop of them,
  // because the last line was given its ending above.
  for (size_t i = 0; i < drop; ++i) cut = data.find('\n', cut) + 1;
  data.erase(0, cut);
  data += line;
  return internal::ReplaceFile(logFile(), data, 0644);
}

Result<std::vector<EventRecord>> ReadEvents(std::optional<size_t> max,
                                            std::optional<std::string_view> source) {
  const std::string file = logFile();
  auto text = internal::ReadOptional(file);
  if (!text) return Fail(text.error());
  // A deque, so the oldest record can leave the front cheaply when max is passed.
  std::deque<EventRecord> out;
  if (!*text) return std::vector<EventRecord>();
  const std::string& t = **text;
  size_t start = 0, lineNo = 0;
  while (start < t.size()) {
    size_t end = t.find('\n', start);
    if (end == std::string::npos) end = t.size();
    std::string line = t.substr(start, end - start);
    start = end + 1;
    ++lineNo;
    if (line.empty()) continue;
    auto bad = [&](std::string_view why) {
      return Fail(MakeError(kErrorBadDatabase, file,
                            "line " + std::to_string(lineNo) + ": " + std::string(why)));
    };
    json j;
    try {
      j = json::parse(line);
    } catch (const json::exception& e) {
      return bad(e.what());
    }
    EventRecord r;
    // The types are checked before any get call, which would throw on a mismatch outside the try
    // block. An id of -1 or 1.5 is refused because it is not an unsigned number.
    if (!j.is_object() || !j.contains("time") || !j["time"].is_number_integer() ||
        !j.contains("source") || !j["source"].is_string() || !j.contains("type") ||
        !j["type"].is_string() || !j.contains("id") || !j["id"].is_number_unsigned() ||
        !j.contains("text") || !j["text"].is_string())
      return bad("wants time, source, type, id and text");
    // Numbers outside their types' range are errors, never read as other numbers.
    if (j["id"].get<uint64_t>() > 0xFFFFFFFFull) return bad("id is not a number 0..4294967295");
    // Only the unsigned form can exceed int64_t; a negative time is stored signed and accepted.
    if (j["time"].is_number_unsigned() && j["time"].get<uint64_t>() > INT64_MAX)
      return bad("time is out of range");
    if (!parseType(j["type"].get<std::string>(), r.type))
      return bad("unknown type " + j["type"].dump());
    r.time = j["time"].get<int64_t>();
    r.source = j["source"].get<std::string>();
    r.id = j["id"].get<uint32_t>();
    r.text = j["text"].get<std::string>();
    // Filtering comes after the checks, so a bad line fails the read whatever its source, and
    // before max, so max counts matching records only.
    if (source && !internal::EqualFold(r.source, *source)) continue;
    out.push_back(std::move(r));
    // With max 2 and matches 1, 2, 3 this leaves 2 and 3; with max 0 nothing stays.
    if (max && out.size() > *max) out.pop_front();
  }
  return std::vector<EventRecord>(out.begin(), out.end());
}

}  // namespace winsim
