#include "agent/journal.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <string_view>

#include "agent/portal.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/format.h"
#include "protocol/crypto.h"

namespace quilo::agent {
namespace {

// Takes the journal's lock for an upload. Another upload may hold it for as long as its own
// caller allows (the service loop's 30 seconds), so this waits only until ctx ends: a logon's
// upload keeps to its 2 or 4 seconds.
core::Result<core::LockedFile> lockForUpload(const core::Context& ctx, const std::string& path) {
  using namespace std::chrono_literals;
  for (core::Clock::duration pause = 5ms;;
       pause = std::min<core::Clock::duration>(pause * 2, 100ms)) {
    auto file = core::tryLockFile(path);
    if (file || !core::Is(file.error(), core::ErrLocked)) return file;
    if (auto slept = core::Sleep(ctx, pause); !slept)
      return core::Fail(core::PathError("lock", path, slept.error()));
  }
}

}  // namespace

std::deque<LoginEvent> readEvents(std::string_view text) {
  std::deque<LoginEvent> events;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kJournalMaxLine) continue;
    LoginEvent e;
    if (!core::json::DecodeInto(line, e)) continue;
    events.push_back(std::move(e));
    if (events.size() > kJournalKeep) events.pop_front();
  }
  return events;
}

core::Result<> RecordEvent(const Config& config, LoginEvent event) {
  if (!config.Portal) return {};
  if (event.ID.empty()) {
    auto id = protocol::RandomBytes(12);
    if (!id) return core::Fail(id.error());
    event.ID = core::Base64URLEncode(*id);
  }
  std::string line = core::json::Encode(event);
  if (line.size() > kJournalMaxLine)
    return core::Fail(core::Errorf("event %s: %d bytes, the journal holds lines of at most %d",
                                   event.ID, line.size(), kJournalMaxLine));
  line.push_back('\n');
  if (auto r = core::mkdirAll(config.RuntimeDir, 0700); !r) return r;
  auto file = core::lockFile(config.eventsPath());
  if (!file) return core::Fail(file.error());
  auto written = file->Append(line);
  auto closed = file->Close();
  if (!written) return written;
  return closed;
}

core::Result<> FlushEvents(const core::Context& ctx, const Config& config) {
  if (!config.Portal) return {};
  const std::string path = config.eventsPath();
  // Locking creates a missing file; a journal that does not exist is left so. (When even
  // that cannot be told, locking reports the error.)
  std::error_code ec;
  if (!std::filesystem::exists(core::ToPath(path), ec) && !ec) return {};
  auto file = lockForUpload(ctx, path);
  if (!file) return core::Fail(file.error());
  auto text = file->ReadAll();
  if (!text) return core::Fail(text.error());
  std::deque<LoginEvent> events = readEvents(*text);
  text->clear();
  text->shrink_to_fit();

  if (!events.empty()) {
    portalHTTP http = newPortalHTTP(config.Portal->URL);
    for (size_t at = 0; at < events.size(); at += kJournalBatch) {
      EventsRequest batch;
      size_t end = std::min(events.size(), at + kJournalBatch);
      batch.Events.assign(events.begin() + static_cast<std::ptrdiff_t>(at),
                          events.begin() + static_cast<std::ptrdiff_t>(end));
      auto r = http.do_<EventsRequest, int>(ctx, "POST", "/v1/agent/events",
                                            config.Portal->ServerToken, &batch, nullptr);
      if (!r) return r;  // the journal stays whole; the file closes with its lock
    }
  }
  auto truncated = file->WriteAll("");
  auto closed = file->Close();
  if (!truncated) return truncated;
  return closed;
}

}  // namespace quilo::agent
