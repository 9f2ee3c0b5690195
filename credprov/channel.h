// The module's end of the logon pipe to the quilo service: opening it and making sure that the
// process serving it runs as LocalSystem, writing one protocol line within a time limit,
// reading lines of bounded length while the logon screen may cancel, the line escaping, and
// closing so that nothing read or written stays in memory. What the lines mean is the tile's
// business (credential.cpp).
//
//   LogonChannel ch;
//   if (HRESULT hr = ch.Open(); Failed(hr)) ...    // E_ACCESSDENIED: not the service
//   ch.SendLine("BEGIN", u"1 1 logon alice");
//   Bytes line;
//   hr = ch.ReadLine(status, line);                 // ERROR_CANCELLED when the user cancels
#pragma once

#include <cstdint>
#include <string_view>

#include "com.h"
#include "secret.h"
#include "sys/sys.h"

namespace credprov {

inline constexpr char16_t kPipeName[] = u"\\\\.\\pipe\\QuiloID-logon";

inline constexpr int kOpenAttempts = 4;             // while the pipe is busy
inline constexpr uint32_t kBusyWaitMs = 5000;       // per wait for a busy pipe
inline constexpr uint32_t kReadSize = 1024;         // per read
inline constexpr uint32_t kCancelPollMs = 250;      // the status callback is asked this often
inline constexpr size_t kMaxPending = 4096;         // unterminated bytes before giving up
inline constexpr uint32_t kWriteTimeoutMs = 10000;  // per write

// Escaping of free text on the pipe: LF becomes backslash and n, CR is dropped, a backslash is
// doubled. Unescaping reads a backslash and the byte after it as that byte (n as LF); a lone
// backslash at the end stays. Both append to out; false when memory ran out.
bool EscapeText(std::string_view in, Bytes& out);
bool UnescapeText(std::string_view in, Bytes& out);

class LogonChannel {
 public:
  LogonChannel() = default;
  ~LogonChannel() { Close(); }
  LogonChannel(const LogonChannel&) = delete;
  LogonChannel& operator=(const LogonChannel&) = delete;

  // Opens the pipe (named name, the service's pipe unless a test names another): S_OK;
  // E_ACCESSDENIED when the server is not LocalSystem or the pipe refused the connection;
  // otherwise the Win32 error of opening as an HRESULT. The channel is closed on failure.
  HRESULT Open(const char16_t* name = kPipeName);
  // Cancels pending I/O, closes the pipe and zero-fills what was received and not consumed.
  void Close();
  bool IsOpen() const { return pipe_.IsOpen(); }

  // Writes keyword, a space, the escaped UTF-8 form of text and LF. E_HANDLE when closed,
  // HRESULT_FROM_WIN32(ERROR_TIMEOUT) when a write takes longer than 10 s.
  HRESULT SendLine(std::string_view keyword, std::u16string_view text);

  // The next line without its LF (and without one CR before it). Fails when the server hung
  // up, on a read error, or when more than 4096 bytes came without LF;
  // HRESULT_FROM_WIN32(ERROR_CANCELLED) when status's QueryContinue said stop.
  HRESULT ReadLine(IQueryContinueWithStatus* status, Bytes& line);

 private:
  HRESULT writeAll(const Bytes& data);

  sys::Pipe pipe_;
  Bytes received_;
};

}  // namespace credprov
