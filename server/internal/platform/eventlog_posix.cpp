// The event log port over the stand-in's log file.
#include <string>

#include "platform/eventlog.h"
#include "platform/winerror.h"
#include "winsim/eventlog.h"

namespace quilo::platform {

struct EventLog::Handle {
  std::string source;
};

EventLog::EventLog() = default;
EventLog::~EventLog() = default;
EventLog::EventLog(EventLog&&) noexcept = default;
EventLog& EventLog::operator=(EventLog&&) noexcept = default;

core::Result<EventLog> EventLog::Open(std::string_view source) {
  if (auto r = winsim::OpenEventSource(source); !r)
    return core::Fail(WinFailureMessage(r.error().message, r.error().code));
  EventLog l;
  l.h_ = std::make_unique<Handle>(Handle{std::string(source)});
  return l;
}

core::Result<void> EventLog::Write(EventType type, uint32_t id, std::string_view text) const {
  if (!h_) return core::Fail(WinFailure("ReportEvent", 6));
  auto r = winsim::ReportEvent(h_->source, static_cast<winsim::EventType>(type), id, text);
  if (!r) return core::Fail(WinFailureMessage(r.error().message, r.error().code));
  return {};
}

void EventLog::Close() { h_.reset(); }

}  // namespace quilo::platform
