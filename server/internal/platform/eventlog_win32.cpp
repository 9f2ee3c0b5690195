// The event log port over RegisterEventSourceW and ReportEventW.
#include "platform/eventlog.h"
#include "platform/os_win32.h"
#include "platform/winerror.h"

namespace quilo::platform {

struct EventLog::Handle {
  win32::UniqueEventSource h;
};

EventLog::EventLog() = default;
EventLog::~EventLog() = default;
EventLog::EventLog(EventLog&&) noexcept = default;
EventLog& EventLog::operator=(EventLog&&) noexcept = default;

core::Result<EventLog> EventLog::Open(std::string_view source) {
  EventLog l;
  l.h_ = std::make_unique<Handle>();
  *l.h_->h.put() = RegisterEventSourceW(nullptr, win32::Wide(source).c_str());
  if (!l.h_->h)
    return core::Fail(WinFailure("RegisterEventSource " + std::string(source), GetLastError()));
  return l;
}

core::Result<void> EventLog::Write(EventType type, uint32_t id, std::string_view text) const {
  if (!h_ || !h_->h) return core::Fail(WinFailure("ReportEvent", ERROR_INVALID_HANDLE));
  std::wstring w = win32::Wide(text);
  LPCWSTR strings[] = {w.c_str()};
  if (!ReportEventW(h_->h.get(), static_cast<WORD>(type), 0, id, nullptr, 1, 0, strings, nullptr))
    return core::Fail(WinFailure("ReportEvent", GetLastError()));
  return {};
}

void EventLog::Close() { h_.reset(); }

}  // namespace quilo::platform
