// Module-wide state of the COM server: the count of live objects and server locks that
// DllCanUnloadNow reports, changed only atomically (the host may call from any thread), and
// the helpers every COM method of the module shares.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string_view>

#include "com.h"

namespace credprov {

// Every live ClassFactory, QuiloProvider, QuiloFilter and QuiloCredential, plus every
// LockServer(TRUE) not yet undone.
void ObjectCreated();
void ObjectDestroyed();
int32_t ObjectCount();

// Objects of the module are made with malloc and placement new, and ended by their own
// Release with the destructor and free: no allocation can throw, and the module needs nothing
// of the C++ runtime library.
template <class T, class... A>
T* NewObject(A&&... args) {
  void* p = std::malloc(sizeof(T));
  return p ? new (p) T(static_cast<A&&>(args)...) : nullptr;
}

// A CoTaskMemAlloc copy of text with its terminating zero in *out (null on failure).
HRESULT TaskCopy(std::u16string_view text, LPWSTR* out);

// A reference held to a COM object: taken with AddRef, given back with Release when it is
// replaced or the holder goes.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() { Reset(); }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  // Holds p (with a reference of its own), giving back the one held before.
  void Reset(T* p = nullptr) {
    if (p) p->AddRef();
    if (p_) p_->Release();
    p_ = p;
  }
  // Takes over a reference the caller already owns.
  void Adopt(T* p) {
    Reset();
    p_ = p;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// The IUnknown part of every COM class of the module: the reference count (1 at construction,
// changed atomically), the module's object count, QueryInterface for IUnknown and for what
// Self::Serves names, and the end of the object on its last Release: Self's destructor (which
// must befriend this class), then free, as NewObject made it.
template <class Self, class Interface>
class ComObject : public Interface {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (SameGuid(riid, IID_IUnknown) || Self::Serves(riid)) {
      *ppv = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return static_cast<ULONG>(refs_.fetch_add(1) + 1); }
  ULONG Release() override {
    auto n = static_cast<ULONG>(refs_.fetch_sub(1) - 1);
    if (n == 0) {
      Self* self = static_cast<Self*>(this);
      self->~Self();
      std::free(self);
    }
    return n;
  }

 protected:
  ComObject() { ObjectCreated(); }
  ~ComObject() { ObjectDestroyed(); }

 private:
  std::atomic<int32_t> refs_{1};
  static_assert(std::atomic<int32_t>::is_always_lock_free);
};

}  // namespace credprov
