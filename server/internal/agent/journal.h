// The login event journal of a portal-managed machine: every logon decision is appended to
// portal-events.jsonl in the runtime directory (RecordEvent) and uploaded to the portal in
// batches when it is reachable (FlushEvents). Events survive restarts and periods without
// network; an upload that fails part-way keeps every event for the next one. Every access
// holds the file's exclusive lock from open to close, across tasks and processes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace quilo::agent {

// Longest journal line read back (without its line feed), in bytes.
inline constexpr size_t kJournalMaxLine = 64 * 1024;
// Events kept for one upload: the newest ones.
inline constexpr size_t kJournalKeep = 50'000;
// Events per upload request.
inline constexpr size_t kJournalBatch = 1'000;

// One logon decision.
struct LoginEvent {
  std::string ID;  // 16 characters of unpadded URL-safe Base64 when given at recording
  int64_t Time = 0;
  std::string User;
  std::string RemoteAddr;  // client address, or "console"
  std::string Service;     // "windows", "windows-rdp" or "windows-unlock"
  std::string Result;      // "allow", "deny" or "password"
  std::string Method;
  std::string CertID;
  std::string Device;
  std::string Reason;

  template <class F, class S>
  static void Fields(F& f, S& s) {
    f("id", s.ID);
    f("time", s.Time);
    f("user", s.User);
    f("remote_addr", s.RemoteAddr);
    f("service", s.Service);
    f("result", s.Result);
    f("method", s.Method, core::json::omitempty);
    f("cert_id", s.CertID, core::json::omitempty);
    f("device", s.Device, core::json::omitempty);
    f("reason", s.Reason, core::json::omitempty);
  }
};

// The body of one upload.
struct EventsRequest {
  std::vector<LoginEvent> Events;

  template <class F, class S>
  static void Fields(F& f, S& s) {
    f("events", s.Events);
  }
};

// The events of a journal text, the newest kJournalKeep of them. A line that does not decode
// or is longer than kJournalMaxLine is skipped; reading goes on with the next line.
std::deque<LoginEvent> readEvents(std::string_view text);

// Uploads of the journal shared by the logons of one process (the service): one that asks for
// an upload while another is on its way waits for the next, which takes every event recorded
// meanwhile, so a burst of logons makes a few uploads instead of one each. Set on a
// configuration record (Config::eventUploads), FlushEvents goes through it.
class EventUploads {
 public:
  // Runs upload, unless another caller runs it; waits (until ctx ends) for a run that starts
  // after this call and returns that run's result.
  core::Result<> Run(const core::Context& ctx, const std::function<core::Result<>()>& upload);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t started_ = 0, finished_ = 0;  // runs begun and ended
  bool running_ = false;
  core::Result<> last_;  // of run finished_
};

// Appends the event to the journal (portal mode only), giving it an ID when it has none.
// An event whose line would be longer than the journal's longest readable line is refused.
core::Result<> RecordEvent(const Config& config, LoginEvent event);

// Uploads the newest 50,000 journal events in requests of 1,000 and empties the journal once
// all have been accepted. A failed request leaves the journal as it was. Lines that are not
// events, and lines longer than 64 KiB, are skipped; the lines after them are read as usual.
// While another upload holds the journal, this waits for it only until ctx ends.
core::Result<> FlushEvents(const core::Context& ctx, const Config& config);

}  // namespace quilo::agent
