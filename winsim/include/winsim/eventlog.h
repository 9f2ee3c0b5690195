// The stand-in of the Windows Application event log: the file
// $QUILO_SYSROOT/eventlog/Application.jsonl, one JSON object a line:
//   {"time": UNIX_SECONDS, "source": S, "type": "information"|"warning"|"error", "id": N,
//    "text": T}
// A source is registered as the key SYSTEM\CurrentControlSet\Services\EventLog\Application\S
// with EventMessageFile (REG_EXPAND_SZ) and TypesSupported (REG_DWORD); opening a source that
// is not registered fails with kErrorFileNotFound. Entries are added under
// eventlog/Application.lock and the file is replaced whole by rename, so a reader never sees
// half an entry; like the Windows log it keeps a bounded number of entries, dropping the
// oldest.
//
//   winsim::AddEventSource("QuiloID", "%SystemRoot%\\System32\\EventCreate.exe", 7);
//   if (winsim::OpenEventSource("QuiloID"))
//     winsim::ReportEvent("QuiloID", winsim::EventType::kInformation, 1, "started");
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "winsim/error.h"

namespace winsim {

inline constexpr std::string_view kEventSourcesKey =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
// The most entries the log keeps.
inline constexpr size_t kEventLogCapacity = 10000;

// The Windows EVENTLOG_*_TYPE numbers.
enum class EventType : uint16_t { kError = 1, kWarning = 2, kInformation = 4 };
// "error", "warning", "information".
std::string_view EventTypeName(EventType type);

struct EventRecord {
  int64_t time = 0;  // Unix seconds
  std::string source;
  EventType type = EventType::kInformation;
  uint32_t id = 0;
  std::string text;
};

// Registers (or re-registers) a source.
Result<void> AddEventSource(std::string_view source, std::string_view message_file,
                            uint32_t types_supported);
// Removes a source's registration; kErrorFileNotFound when it is not registered.
Result<void> RemoveEventSource(std::string_view source);
// RegisterEventSource: succeeds when the source is registered.
Result<void> OpenEventSource(std::string_view source);
// ReportEvent with one insertion string, written as the entry's text.
Result<void> ReportEvent(std::string_view source, EventType type, uint32_t id,
                         std::string_view text);

// The newest entries, oldest first: at most max (all when nullopt), only those of source when
// given (compared without regard to case). A missing log is empty; a line that does not decode
// is kErrorBadDatabase naming the line.
Result<std::vector<EventRecord>> ReadEvents(std::optional<size_t> max = std::nullopt,
                                            std::optional<std::string_view> source = std::nullopt);

}  // namespace winsim
