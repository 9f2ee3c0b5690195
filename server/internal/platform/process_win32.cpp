// Child processes on Windows: CreateProcessW with a command line quoted by the rules that the
// C runtime splits it by, standard handles passed explicitly (only they are inherited, through
// the handle-list attribute), and a job-free, console-free start for detached programs.
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "core/files.h"
#include "core/format.h"
#include "core/strings.h"
#include "platform/env.h"
#include "platform/os_win32.h"
#include "platform/process.h"

namespace quilo::platform {
namespace {

using win32::UniqueHandle;
using win32::Wide;

std::wstring commandLine(const std::string& program, const Command& cmd) {
  return Wide(CommandLine(program, cmd.Args));
}

core::Error startError(const std::string& program, DWORD code) {
  return core::Errorf("fork/exec %s: %w", program, core::OSError(code));
}

UniqueHandle nullDevice(bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return UniqueHandle(CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                                  nullptr));
}

// An inheritable duplicate of one of this process's standard handles (null device if none).
UniqueHandle inheritedStd(DWORD which, bool write) {
  HANDLE h = GetStdHandle(which);
  UniqueHandle dup;
  if (h && h != INVALID_HANDLE_VALUE &&
      DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), dup.put(), 0, TRUE,
                      DUPLICATE_SAME_ACCESS))
    return dup;
  return nullDevice(write);
}

class AttributeList {
 public:
  explicit AttributeList(std::vector<HANDLE>& handles) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    ok_ = UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                    handles.size() * sizeof(HANDLE), nullptr, nullptr);
    list_ = list;
  }
  ~AttributeList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return ok_ ? list_ : nullptr; }

 private:
  std::vector<char> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool ok_ = false;
};

}  // namespace

core::Result<std::string> LookPath(const std::string& program) {
  if (program.find_first_of("\\/:") != std::string::npos) return program;
  // Only the absolute folders of PATH: the system's own search would try the program's folder
  // and the working folder first, so that an elevated command run from a folder that others
  // can write to would start a program planted there.
  const std::wstring name = Wide(program);
  for (std::string dir : core::Split(LookupEnv("PATH").value_or(""), ';')) {
    std::erase(dir, '"');
    const std::wstring wdir = Wide(dir);
    if (!std::filesystem::path(wdir).is_absolute()) continue;
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
      DWORD n = SearchPathW(wdir.c_str(), name.c_str(), L".exe", static_cast<DWORD>(buf.size()),
                            buf.data(), nullptr);
      if (n == 0) break;
      if (n < buf.size()) return win32::Narrow(std::wstring_view(buf.data(), n));
      buf.resize(n + 1);
    }
  }
  return core::Fail(core::Errorf("exec: %q: executable file not found in %%PATH%%", program));
}

core::Result<Exit> Run(const core::Context& ctx, const Command& cmd) {
  auto program = LookPath(cmd.Program);
  if (!program) return core::Fail(program.error());
  if (ctx.Done()) return core::Fail(ctx.Err());

  UniqueHandle in =
      cmd.Stdin == Stdio::Inherit ? inheritedStd(STD_INPUT_HANDLE, false) : nullDevice(false);
  UniqueHandle readOut, out;
  if (cmd.CaptureStdout) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (!CreatePipe(readOut.put(), out.put(), &sa, 0))
      return core::Fail(core::Errorf("pipe: %w", core::OSError(GetLastError())));
    SetHandleInformation(readOut.get(), HANDLE_FLAG_INHERIT, 0);
  } else {
    out = cmd.Stdout == Stdio::Inherit ? inheritedStd(STD_OUTPUT_HANDLE, true) : nullDevice(true);
  }
  UniqueHandle err =
      cmd.Stderr == Stdio::Inherit ? inheritedStd(STD_ERROR_HANDLE, true) : nullDevice(true);
  std::vector<HANDLE> handles = {in.get(), out.get(), err.get()};
  AttributeList attrs(handles);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = out.get();
  si.StartupInfo.hStdError = err.get();
  si.lpAttributeList = attrs.get();
  std::wstring line = commandLine(*program, cmd);
  std::wstring dir = Wide(cmd.Dir);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(
          Wide(*program).c_str(), line.data(), nullptr, nullptr, TRUE,
          CREATE_UNICODE_ENVIRONMENT | (si.lpAttributeList ? EXTENDED_STARTUPINFO_PRESENT : 0),
          nullptr, dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi))
    return core::Fail(startError(*program, GetLastError()));
  UniqueHandle process(pi.hProcess), thread(pi.hThread);
  out.reset();  // the child holds the write end now: reading ends when it exits

  Exit exit;
  {
    auto hook = ctx.OnCancel([&] { TerminateProcess(process.get(), 1); });
    if (cmd.CaptureStdout) {
      char buf[65536];
      DWORD n = 0;
      while (ReadFile(readOut.get(), buf, sizeof buf, &n, nullptr) && n > 0)
        exit.Out.append(buf, n);
    }
    WaitForSingleObject(process.get(), INFINITE);
  }
  if (ctx.Done()) return core::Fail(ctx.Err());
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  exit.Code = static_cast<int>(code);
  return exit;
}

core::Result<> StartDetached(const Command& cmd) {
  auto program = LookPath(cmd.Program);
  if (!program) return core::Fail(program.error());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  std::wstring line = commandLine(*program, cmd);
  std::wstring dir = Wide(cmd.Dir);
  const DWORD flags = CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT;
  PROCESS_INFORMATION pi{};
  // Leaving the service's job is refused when the job does not allow it: then start inside.
  bool ok = CreateProcessW(Wide(*program).c_str(), line.data(), nullptr, nullptr, FALSE,
                           flags | CREATE_BREAKAWAY_FROM_JOB, nullptr,
                           dir.empty() ? nullptr : dir.c_str(), &si, &pi);
  if (!ok && GetLastError() == ERROR_ACCESS_DENIED)
    ok = CreateProcessW(Wide(*program).c_str(), line.data(), nullptr, nullptr, FALSE, flags,
                        nullptr, dir.empty() ? nullptr : dir.c_str(), &si, &pi);
  if (!ok) return core::Fail(startError(*program, GetLastError()));
  UniqueHandle process(pi.hProcess), thread(pi.hThread);  // released: never waited for
  return {};
}

}  // namespace quilo::platform
