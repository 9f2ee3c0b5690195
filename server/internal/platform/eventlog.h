// The Windows Application event log: registering and removing a source, and writing entries
// (type, event ID, one insertion string) through an open source. The Linux build writes the
// stand-in's log, $QUILO_SYSROOT/eventlog/Application.jsonl, and there opening a source that is
// not registered fails (kErrorFileNotFound).
//
//   platform::InstallEventSource("QuiloID", "%SystemRoot%\\System32\\EventCreate.exe", 7);
//   auto log = platform::EventLog::Open("QuiloID");
//   if (log) log->Write(platform::EventType::Information, 1, "служба запущена");
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/error.h"

namespace quilo::platform {

// The EVENTLOG_*_TYPE numbers.
enum class EventType : uint16_t { Error = 1, Warning = 2, Information = 4 };

// The registry key of the Application log's sources, below HKEY_LOCAL_MACHINE.
inline constexpr std::string_view kEventSourcesKey =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";

// Registers the source: its key with EventMessageFile (REG_EXPAND_SZ) and TypesSupported.
core::Result<void> InstallEventSource(std::string_view source, std::string_view messageFile,
                                      uint32_t typesSupported);
// Removes the source's key (core::ErrNotExist when it is not registered).
core::Result<void> RemoveEventSource(std::string_view source);

// An open event source; closed when the object goes. Move-only; Write may be called from
// several threads at once.
class EventLog {
 public:
  static core::Result<EventLog> Open(std::string_view source);
  EventLog();
  ~EventLog();
  EventLog(EventLog&&) noexcept;
  EventLog& operator=(EventLog&&) noexcept;

  // One entry with text as its single insertion string.
  core::Result<void> Write(EventType type, uint32_t id, std::string_view text) const;
  void Close();

 private:
  struct Handle;
  std::unique_ptr<Handle> h_;
};

}  // namespace quilo::platform
