// Owners of Windows handles and memory for the win32 adapters of this package.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "core/utf8.h"

namespace quilo::platform::win32 {

// A kernel object handle, closed when the object goes.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.h_;
      o.h_ = nullptr;
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* put() {
    reset();
    return &h_;
  }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (*this) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// An owned handle of type T closed by Close, empty when it holds Empty: for registry keys,
// service manager and service handles and event sources (HANDLE has UniqueHandle above).
template <class T, auto Close, T Empty = T{}>
class UniqueAny {
 public:
  UniqueAny() = default;
  explicit UniqueAny(T h) : h_(h) {}
  ~UniqueAny() { reset(); }
  UniqueAny(UniqueAny&& o) noexcept : h_(o.h_) { o.h_ = Empty; }
  UniqueAny& operator=(UniqueAny&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.h_;
      o.h_ = Empty;
    }
    return *this;
  }
  UniqueAny(const UniqueAny&) = delete;
  UniqueAny& operator=(const UniqueAny&) = delete;
  T get() const { return h_; }
  T* put() {
    reset();
    return &h_;
  }
  explicit operator bool() const { return h_ != Empty; }
  void reset() {
    if (h_ != Empty) Close(h_);
    h_ = Empty;
  }

 private:
  T h_ = Empty;
};

using UniqueKey = UniqueAny<HKEY, RegCloseKey>;
using UniqueServiceHandle = UniqueAny<SC_HANDLE, CloseServiceHandle>;
using UniqueEventSource = UniqueAny<HANDLE, DeregisterEventSource>;

// Memory the system allocated with LocalAlloc, freed with LocalFree when the object goes.
template <class T>
class LocalPtr {
 public:
  LocalPtr() = default;
  ~LocalPtr() {
    if (p_) LocalFree(reinterpret_cast<HLOCAL>(p_));
  }
  LocalPtr(const LocalPtr&) = delete;
  LocalPtr& operator=(const LocalPtr&) = delete;
  T get() const { return p_; }
  T* put() { return &p_; }

 private:
  T p_ = nullptr;
};

inline std::wstring Wide(std::string_view s) {
  std::u16string w = core::ToUTF16(s);
  return std::wstring(w.begin(), w.end());
}

// One argument of a command line, quoted as CommandLineToArgvW and the C runtime read it back.
std::wstring QuoteArg(const std::wstring& a);

inline std::string Narrow(std::wstring_view w) {
  return core::FromUTF16(
      std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

}  // namespace quilo::platform::win32
