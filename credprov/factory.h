// ClassFactory, the IClassFactory of the module's two classes: one template, instantiated for
// QuiloProvider and for QuiloFilter, whose parameter decides what CreateInstance makes. T needs
// a constructor without arguments that counts the object, and QueryInterface and Release.
#pragma once

#include "com.h"
#include "module.h"

namespace credprov {

template <class T>
class ClassFactory final : public ComObject<ClassFactory<T>, IClassFactory> {
 public:
  static bool Serves(REFIID riid) { return SameGuid(riid, IID_IClassFactory); }

  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    T* object = NewObject<T>();
    if (!object) return E_OUTOFMEMORY;
    HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
  }
  HRESULT LockServer(BOOL lock) override {
    if (lock) {
      ObjectCreated();
    } else {
      ObjectDestroyed();
    }
    return S_OK;
  }
};

}  // namespace credprov
