// The built QuiloCredProv.dll and the win32 adapters under the real API (Wine in the test
// run): version resource, self-registration in the registry, and the overlapped pipe client.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <thread>

#include "platform/env.h"
#include "sys/sys.h"

namespace credprov {
namespace {

// Widens byte by byte, so the text must be ASCII; a UTF-8 letter of two bytes would become two
// characters.
std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::wstring dllPath() {
  std::string p = quilo::platform::LookupEnv("QUILO_BIN_DIR").value_or(".") + "/QuiloCredProv.dll";
  // LoadLibraryW needs backslashes in a path, while the environment may give forward slashes.
  for (char& c : p) c = c == '/' ? '\\' : c;
  return wide(p);
}

std::wstring registryText(const std::wstring& key, const wchar_t* name) {
  wchar_t buf[512];
  DWORD bytes = sizeof buf;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buf, &bytes) !=
      ERROR_SUCCESS) {
    return L"<none>";
  }
  return buf;
}

TEST(Dll, CarriesItsVersionResource) {
  std::wstring path = dllPath();
  DWORD handle = 0;
  // A size of 0 means that the file or its version resource could not be found.
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  ASSERT_GT(size, 0u);
  // Used as a plain byte buffer. It must live through the loop below, because VerQueryValueW
  // returns pointers into it and copies nothing.
  std::string data(size, '\0');
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, data.data()));
  struct Case {
    const wchar_t* name;
    const wchar_t* want;
  } cases[] = {
      {L"CompanyName", L"Quilo ID"},
      {L"ProductName", L"Quilo ID"},
      {L"FileDescription",
       L"Quilo ID: \x0432\x0445\x043E\x0434 \x0432 Windows \x0441 \x043F\x043E\x0434\x0442\x0432"
       L"\x0435\x0440\x0436\x0434\x0435\x043D\x0438\x0435\x043C \x043D\x0430 \x0442\x0435\x043B"
       L"\x0435\x0444\x043E\x043D\x0435"},
      {L"InternalName", L"QuiloCredProv"},
      {L"OriginalFilename", L"QuiloCredProv.dll"},
      {L"FileVersion", L"" QUILO_VERSION},
      {L"ProductVersion", L"" QUILO_VERSION},
  };
  for (const Case& c : cases) {
    // The eight digits are the language and code page of the string block. They must match the
    // ones in the resource, or no name in it is found.
    std::wstring query = std::wstring(L"\\StringFileInfo\\041904B0\\") + c.name;
    wchar_t* value = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueW(data.data(), query.c_str(), reinterpret_cast<void**>(&value), &len))
        << std::string(query.begin(), query.end());
    EXPECT_EQ(std::wstring(value), c.want);
  }
}

TEST(Dll, RegistersLikeRegsvr32) {
  HMODULE dll = LoadLibraryW(dllPath().c_str());
  ASSERT_NE(dll, nullptr);
  using Export = HRESULT(WINAPI*)();
  // The step through void* avoids the compiler's warning about casting between unlike function
  // types.
  auto reg =
      reinterpret_cast<Export>(reinterpret_cast<void*>(GetProcAddress(dll, "DllRegisterServer")));
  auto unreg =
      reinterpret_cast<Export>(reinterpret_cast<void*>(GetProcAddress(dll, "DllUnregisterServer")));
  ASSERT_TRUE(reg && unreg);
  // Written out here and not taken from clsid.h, so an identifier changed there by mistake fails
  // this test.
  const std::wstring key = L"SOFTWARE\\Classes\\CLSID\\{CA7D0A63-BC86-40ED-82BF-BB2F8AE6422C}";
  ASSERT_EQ(reg(), S_OK);
  EXPECT_EQ(registryText(key, nullptr), L"Quilo ID");
  // Windows' own spelling of the loaded path is the one to compare with, since dllPath() may be
  // relative.
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(dll, self, MAX_PATH);
  EXPECT_EQ(registryText(key + L"\\InprocServer32", nullptr), self);
  EXPECT_EQ(registryText(key + L"\\InprocServer32", L"ThreadingModel"), L"Apartment");
  EXPECT_EQ(
      registryText(L"SOFTWARE\\Classes\\CLSID\\{B6444E4A-EF90-45E2-B42C-7402B11C8125}", nullptr),
      L"Quilo ID Filter");
  EXPECT_EQ(unreg(), S_OK);
  EXPECT_EQ(registryText(key, nullptr), L"<none>");
  // With the keys already gone, removing them again still counts as success.
  EXPECT_EQ(unreg(), S_OK);
  // Comes last, as reg and unreg point into the library.
  FreeLibrary(dll);
}

// The server end of a pipe, made by the test.
class PipeServer {
 public:
  explicit PipeServer(const wchar_t* name) {
    // A single instance in byte mode and without the overlapped flag: the server's calls block,
    // and only the client side under test works asynchronously.
    h_ = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                          1, 4096, 4096, 0, nullptr);
  }
  ~PipeServer() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

TEST(PipeAdapter, OverlappedReadsAndWrites) {
  const wchar_t* name = L"\\\\.\\pipe\\QuiloID-credprov-test";
  PipeServer server(name);
  ASSERT_NE(server.get(), INVALID_HANDLE_VALUE);
  // ConnectNamedPipe blocks until a client opens the pipe, so it needs a thread of its own. If the
  // client is quicker, it returns at once, so either order works. The join after Open makes sure
  // the server is connected before it reads or writes.
  std::thread accept([&] { ConnectNamedPipe(server.get(), nullptr); });
  sys::Pipe pipe;
  ASSERT_EQ(pipe.Open(reinterpret_cast<const char16_t*>(name)), 0u);
  accept.join();
  ASSERT_EQ(pipe.CreateIoEvent(), 0u);
  // The test process is the server here: whatever Wine's account, the answer is consistent.
  (void)pipe.ServerIsLocalSystem();

  uint32_t count = 0, error = 0;
  const char line[] = "BEGIN 1\n";
  // The length is 8 and not sizeof line, which would also send the terminating zero.
  sys::Io w = pipe.StartWrite(line, 8, &count, &error);
  // A write may finish at once or stay pending. The count comes from StartWrite in the first case
  // and from FinishIo in the second, so it is checked after both have met.
  if (w == sys::Io::Pending) {
    ASSERT_EQ(pipe.WaitIo(10000), sys::Wait::Signalled);
    ASSERT_TRUE(pipe.FinishIo(&count, &error));
  }
  ASSERT_NE(w, sys::Io::Failed) << error;
  EXPECT_EQ(count, 8u);
  char got[16] = {};
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(server.get(), got, sizeof got, &n, nullptr));
  EXPECT_EQ(std::string(got, n), "BEGIN 1\n");

  // A read that waits, times out, and is cancelled.
  char buf[64];
  // Nothing has been sent yet, so the read must stay pending. Until it ends, buf is in use by the
  // system.
  ASSERT_EQ(pipe.StartRead(buf, sizeof buf, &count, &error), sys::Io::Pending);
  EXPECT_EQ(pipe.WaitIo(50), sys::Wait::TimedOut);
  // The cancelled read has to be over before buf is used again, or it could still take the "INFO
  // x" line meant for the next one.
  pipe.CancelIo();

  // One that waits and is answered.
  ASSERT_EQ(pipe.StartRead(buf, sizeof buf, &count, &error), sys::Io::Pending);
  DWORD wrote = 0;
  ASSERT_TRUE(WriteFile(server.get(), "INFO x\n", 7, &wrote, nullptr));
  ASSERT_EQ(pipe.WaitIo(10000), sys::Wait::Signalled);
  ASSERT_TRUE(pipe.FinishIo(&count, &error));
  EXPECT_EQ(std::string(buf, count), "INFO x\n");

  // The server hanging up fails the next read.
  DisconnectNamedPipe(server.get());
  // The broken connection may show when the read starts or when it finishes, and both count as the
  // failure wanted here.
  sys::Io r = pipe.StartRead(buf, sizeof buf, &count, &error);
  if (r == sys::Io::Pending) {
    ASSERT_EQ(pipe.WaitIo(10000), sys::Wait::Signalled);
    EXPECT_FALSE(pipe.FinishIo(&count, &error));
  } else {
    EXPECT_EQ(r, sys::Io::Failed);
  }
  pipe.Close();
  EXPECT_FALSE(pipe.IsOpen());
  // The closed object can be opened again, and a failed Open returns the Windows error code where
  // success gives 0.
  EXPECT_EQ(pipe.Open(u"\\\\.\\pipe\\QuiloID-nobody-listens"), 2u);  // ERROR_FILE_NOT_FOUND
}

}  // namespace
}  // namespace credprov
