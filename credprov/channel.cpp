#include "channel.h"

#include <cstring>

namespace credprov {
namespace {

// An HRESULT for a failure reported with a Win32 error; a missing error still fails.
HRESULT failure(uint32_t error) { return error == 0 ? E_FAIL : HresultFromWin32(error); }

}  // namespace

bool EscapeText(std::string_view in, Bytes& out) {
  for (char c : in) {
    bool ok = true;
    switch (c) {
      case '\n':
        ok = out.Append("\\n", 2);
        break;
      case '\r':
        break;
      case '\\':
        ok = out.Append("\\\\", 2);
        break;
      default:
        ok = out.Append(c);
    }
    if (!ok) return false;
  }
  return true;
}

bool UnescapeText(std::string_view in, Bytes& out) {
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\\' && i + 1 < in.size()) {
      ++i;
      c = in[i] == 'n' ? '\n' : in[i];
    }
    if (!out.Append(c)) return false;
  }
  return true;
}

void LogonChannel::Close() {
  pipe_.Close();
  received_.Release();
}

HRESULT LogonChannel::Open(const char16_t* name) {
  Close();
  for (int attempt = 1;; ++attempt) {
    uint32_t error = pipe_.Open(name);
    if (error == 0) break;
    if (error == ERROR_PIPE_BUSY && attempt < kOpenAttempts) {
      sys::Pipe::WaitBusy(name, kBusyWaitMs);
      continue;
    }
    Close();
    return failure(error);
  }
  if (!pipe_.ServerIsLocalSystem()) {
    Close();
    return E_ACCESSDENIED;
  }
  if (uint32_t error = pipe_.CreateIoEvent(); error != 0) {
    Close();
    return failure(error);
  }
  return S_OK;
}

HRESULT LogonChannel::SendLine(std::string_view keyword, std::u16string_view text) {
  Bytes utf8, line;
  if (!ToUtf8(text, utf8)) return E_OUTOFMEMORY;
  if (!line.Append(keyword) || !line.Append(' ') || !EscapeText(utf8.view(), line) ||
      !line.Append('\n')) {
    return E_OUTOFMEMORY;
  }
  return writeAll(line);  // both copies are zero-filled as they go
}

HRESULT LogonChannel::writeAll(const Bytes& data) {
  if (!pipe_.IsOpen()) return E_HANDLE;
  size_t written = 0;
  while (written < data.size()) {
    uint32_t count = 0, error = 0;
    const char* from = data.c_str() + written;
    auto n = static_cast<uint32_t>(data.size() - written);
    switch (pipe_.StartWrite(from, n, &count, &error)) {
      case sys::Io::Failed:
        return failure(error);
      case sys::Io::Pending:
        if (pipe_.WaitIo(kWriteTimeoutMs) != sys::Wait::Signalled) {
          pipe_.CancelIo();
          return HresultFromWin32(ERROR_TIMEOUT);
        }
        if (!pipe_.FinishIo(&count, &error)) return failure(error);
        break;
      case sys::Io::Done:
        break;
    }
    if (count == 0) return HresultFromWin32(ERROR_BROKEN_PIPE);
    written += count;
  }
  return S_OK;
}

HRESULT LogonChannel::ReadLine(IQueryContinueWithStatus* status, Bytes& line) {
  line.Clear();
  for (;;) {
    std::string_view pending = received_.view();
    if (size_t lf = pending.find('\n'); lf != std::string_view::npos) {
      size_t end = lf > 0 && pending[lf - 1] == '\r' ? lf - 1 : lf;
      if (!line.Assign(pending.data(), end)) return E_OUTOFMEMORY;
      received_.Consume(lf + 1);
      return S_OK;
    }
    if (received_.size() > kMaxPending) return HresultFromWin32(ERROR_BROKEN_PIPE);
    if (!pipe_.IsOpen()) return E_HANDLE;

    char chunk[kReadSize];
    uint32_t count = 0, error = 0;
    HRESULT hr = S_OK;
    switch (pipe_.StartRead(chunk, sizeof chunk, &count, &error)) {
      case sys::Io::Failed:
        hr = failure(error);
        break;
      case sys::Io::Done:
        break;
      case sys::Io::Pending:
        for (;;) {
          sys::Wait w = pipe_.WaitIo(kCancelPollMs);
          if (w == sys::Wait::Signalled) {
            if (!pipe_.FinishIo(&count, &error)) hr = failure(error);
            break;
          }
          if (w == sys::Wait::TimedOut && (!status || status->QueryContinue() == S_OK)) {
            continue;
          }
          pipe_.CancelIo();
          hr = HresultFromWin32(ERROR_CANCELLED);
          break;
        }
        break;
    }
    if (Succeeded(hr) && count == 0) hr = HresultFromWin32(ERROR_BROKEN_PIPE);
    if (Succeeded(hr) && !received_.Append(chunk, count)) hr = E_OUTOFMEMORY;
    SecureZero(chunk, sizeof chunk);
    if (Failed(hr)) return hr;
  }
}

}  // namespace credprov
