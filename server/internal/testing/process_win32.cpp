#include <windows.h>

#include <stdexcept>

#include "platform/os_win32.h"
#include "testing/process.h"

namespace quilo::testing {
namespace {

using platform::win32::UniqueHandle;

void makePipe(UniqueHandle& readEnd, UniqueHandle& writeEnd, bool childReads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r, w;
  if (!CreatePipe(&r, &w, &sa, 0)) throw std::runtime_error("CreatePipe");
  readEnd = UniqueHandle(r);
  writeEnd = UniqueHandle(w);
  // Only the child's end is inherited.
  SetHandleInformation(childReads ? w : r, HANDLE_FLAG_INHERIT, 0);
}

class WinProcess : public OSProcess {
 public:
  WinProcess(const std::string& program, const std::vector<std::string>& args) {
    UniqueHandle inRead, outWrite, errWrite;
    makePipe(inRead, in_, true);
    makePipe(out_, outWrite, false);
    makePipe(err_, errWrite, false);
    std::wstring cmd = platform::win32::QuoteArg(platform::win32::Wide(program));
    for (const auto& a : args) cmd += L" " + platform::win32::QuoteArg(platform::win32::Wide(a));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inRead.get();
    si.hStdOutput = outWrite.get();
    si.hStdError = errWrite.get();
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP,
                        nullptr, nullptr, &si, &pi))
      throw std::runtime_error("CreateProcess " + program);
    process_ = UniqueHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    pid_ = pi.dwProcessId;
  }

  size_t ReadOut(char* buf, size_t n) override { return readSome(out_.get(), buf, n); }
  size_t ReadErr(char* buf, size_t n) override { return readSome(err_.get(), buf, n); }
  void WriteIn(std::string_view text) override {
    while (!text.empty() && in_) {
      DWORD n = 0;
      if (!::WriteFile(in_.get(), text.data(), static_cast<DWORD>(text.size()), &n, nullptr)) break;
      text.remove_prefix(n);
    }
  }
  void CloseIn() override { in_.reset(); }
  void Interrupt() override { GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid_); }
  void Kill() override { TerminateProcess(process_.get(), 137); }
  int Wait() override {
    WaitForSingleObject(process_.get(), INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process_.get(), &code);
    return static_cast<int>(code);
  }

 private:
  static size_t readSome(HANDLE h, char* buf, size_t n) {
    DWORD got = 0;
    if (!::ReadFile(h, buf, static_cast<DWORD>(n), &got, nullptr)) return 0;
    return got;
  }

  UniqueHandle in_, out_, err_, process_;
  DWORD pid_ = 0;
};

}  // namespace

std::unique_ptr<OSProcess> OSProcess::Start(const std::string& program,
                                            const std::vector<std::string>& args) {
  return std::make_unique<WinProcess>(program, args);
}

}  // namespace quilo::testing
