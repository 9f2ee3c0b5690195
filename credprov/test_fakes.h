// Stand-ins for the logon screen's side in the module's tests: the events sink of a tile, the
// status callback of Connect, and small helpers for texts and serializations.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "callbacks.h"
#include "com.h"
#include "secret.h"
#include "sys/sys.h"
#include "testing/testing.h"

namespace credprov::testing {

// A test with a system root of its own (the Linux stand-in keeps its state there).
class Sandboxed : public ::testing::Test {
 protected:
  quilo::testing::TempDir root_;
  quilo::testing::ScopedEnv env_{"QUILO_SYSROOT", root_.path().string()};
};

// True (with a note) when the test runs under Wine, which lacks the named facility.
bool MissingUnderWine(const char* facility);

inline std::string Narrow(std::u16string_view s) {
  Bytes b;
  ToUtf8(s, b);
  return std::string(b.view());
}
inline std::u16string Widen(std::string_view s) {
  Text t;
  ToUtf16(s, t);
  return std::u16string(t.view());
}

// Takes a CoTaskMemAlloc text from the module and frees it.
inline std::string TakeText(LPWSTR p) {
  std::string s = p ? Narrow(p) : std::string();
  sys::TaskFree(p);
  return s;
}

// A COM object on the stack whose reference count the test can read.
template <class I>
class StackObject : public I {
 public:
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  std::atomic<ULONG> refs{0};
};

// Records what a tile tells the logon screen.
class RecordingEvents : public StackObject<CredentialEventsBase> {
 public:
  HRESULT SetFieldState(ICredentialProviderCredential*, DWORD field,
                        CREDENTIAL_PROVIDER_FIELD_STATE s) override {
    states[field] = s;
    return S_OK;
  }
  HRESULT SetFieldInteractiveState(ICredentialProviderCredential*, DWORD field,
                                   CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE s) override {
    interactive[field] = s;
    return S_OK;
  }
  HRESULT SetFieldString(ICredentialProviderCredential*, DWORD field, LPCWSTR text) override {
    strings[field] = Narrow(text ? text : u"");
    stringCalls.push_back({field, strings[field]});
    return S_OK;
  }
  HRESULT SetFieldSubmitButton(ICredentialProviderCredential*, DWORD, DWORD adjacent) override {
    submitNextTo = adjacent;
    return S_OK;
  }

  std::map<DWORD, CREDENTIAL_PROVIDER_FIELD_STATE> states;
  std::map<DWORD, CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE> interactive;
  std::map<DWORD, std::string> strings;
  std::vector<std::pair<DWORD, std::string>> stringCalls;
  DWORD submitNextTo = 0xFFFF;
};

// The status callback of Connect: records the texts and says stop once `stop` is set.
class RecordingStatus : public StackObject<IQueryContinueWithStatus> {
 public:
  HRESULT QueryContinue() override {
    ++polls;
    return stop ? S_FALSE : S_OK;
  }
  HRESULT SetStatusMessage(LPCWSTR text) override {
    std::lock_guard lock(mu);
    messages.push_back(Narrow(text ? text : u""));
    return S_OK;
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu);
    return messages;
  }

  std::atomic<bool> stop{false};
  std::atomic<int> polls{0};

 private:
  std::mutex mu;
  std::vector<std::string> messages;
};

// A packed logon block with the given fields, built by hand (not by the module's packer).
inline std::vector<BYTE> PackedBlock(uint32_t type, std::u16string_view domain,
                                     std::u16string_view user, std::u16string_view password) {
  std::vector<BYTE> b(64);
  auto put = [&](size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<BYTE>(v >> (8 * i));
  };
  put(0, type, 4);
  uint64_t offset = 64;
  auto text = [&](size_t field, std::u16string_view s) {
    put(field, s.size() * 2, 2);
    put(field + 2, s.size() * 2, 2);
    put(field + 8, offset, 8);
    for (char16_t c : s) {
      b.push_back(static_cast<BYTE>(c));
      b.push_back(static_cast<BYTE>(c >> 8));
    }
    offset += s.size() * 2;
  };
  text(8, domain);
  text(24, user);
  text(40, password);
  return b;
}

}  // namespace credprov::testing
