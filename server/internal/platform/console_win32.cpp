// windows.h before the other system headers, which rely on its declarations.
// clang-format off
#include <windows.h>
// clang-format on
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/console.h"
#include "platform/os_win32.h"

namespace quilo::platform {

std::vector<std::string> Arguments(int argc, char** argv) {
  int n = 0;
  win32::LocalPtr<LPWSTR*> wargv;
  *wargv.put() = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!wargv.get()) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) args.push_back(win32::Narrow(wargv.get()[i]));
  return args;
}

namespace {
UINT savedOutputCP = 0;
UINT savedInputCP = 0;
HANDLE savedModeHandle = nullptr;
DWORD savedMode = 0;

void restoreConsole() {
  if (savedOutputCP) SetConsoleOutputCP(savedOutputCP);
  if (savedInputCP) SetConsoleCP(savedInputCP);
  if (savedModeHandle) SetConsoleMode(savedModeHandle, savedMode);
}
}  // namespace

void SetupConsole() {
  // Zero means there is no console (the service, or output redirected without one).
  UINT out = GetConsoleOutputCP();
  UINT in = GetConsoleCP();
  bool changed = false;
  if (out != 0 && out != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
    savedOutputCP = out;
    changed = true;
  }
  if (in != 0 && in != CP_UTF8 && SetConsoleCP(CP_UTF8)) {
    savedInputCP = in;
    changed = true;
  }
  // Colour escapes (the QR code of pair) need virtual-terminal processing, which cmd.exe and
  // PowerShell consoles may have switched off. A console without it (before Windows 10)
  // refuses the mode and shows the escapes as text.
  HANDLE screen = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (screen && screen != INVALID_HANDLE_VALUE && GetConsoleMode(screen, &mode) &&
      !(mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) &&
      SetConsoleMode(screen, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
    savedModeHandle = screen;
    savedMode = mode;
    changed = true;
  }
  if (changed) std::atexit(restoreConsole);
  std::fflush(stdout);
  std::fflush(stderr);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

std::string ReadLine() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (!in || in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode)) {
    std::string line;  // a pipe or a file: the bytes as they are
    std::getline(std::cin, line);
    if (line.ends_with('\r')) line.pop_back();
    return line;
  }
  std::wstring line;
  wchar_t c;
  DWORD n = 0;
  while (ReadConsoleW(in, &c, 1, &n, nullptr) && n == 1 && c != L'\n') line += c;
  if (!line.empty() && line.back() == L'\r') line.pop_back();
  return win32::Narrow(line);
}

}  // namespace quilo::platform
