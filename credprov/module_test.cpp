// The module's entry points as a host calls them: class objects, the object count that decides
// unloading, and the two classes' interfaces.
#include "module.h"

#include <gtest/gtest.h>

#include "clsid.h"
#include "com.h"

// C linkage gives the plain names a host looks up. The functions are linked into this test and not
// loaded from the built module, so ObjectCount below reads the same counter they change.
extern "C" credprov::HRESULT DllGetClassObject(credprov::REFCLSID, credprov::REFIID, void**);
extern "C" credprov::HRESULT DllCanUnloadNow();

namespace credprov {
namespace {

constexpr CLSID kOtherClsid = {
    0x60b78e88, 0xead8, 0x445c, {0x9c, 0xfd, 0x0b, 0x87, 0xf7, 0x4e, 0xa6, 0xcd}};

TEST(Module, ClassObjectsOnlyForOurClassesAndFactoryInterfaces) {
  struct Case {
    const char* name;
    const CLSID& clsid;
    const IID& iid;
    HRESULT want;
  } cases[] = {
      {"provider factory", CLSID_QuiloProvider, IID_IClassFactory, S_OK},
      {"filter factory as IUnknown", CLSID_QuiloFilter, IID_IUnknown, S_OK},
      {"another class", kOtherClsid, IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
      {"provider, not a factory interface", CLSID_QuiloProvider, IID_ICredentialProvider,
       E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    int32_t before = ObjectCount();
    // A non-null start value shows that a refused call really clears the pointer, as a null start
    // would pass unnoticed.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(DllGetClassObject(c.clsid, c.iid, &p), c.want) << c.name;
    if (c.want == S_OK) {
      ASSERT_NE(p, nullptr);
      // The factory handed out is one live object holding one reference, so a single Release
      // brings the count back. The count is compared with its value before the call, which also
      // shows that refused requests leave nothing behind.
      EXPECT_EQ(ObjectCount(), before + 1) << c.name;
      static_cast<IUnknown*>(p)->Release();
    } else {
      EXPECT_EQ(p, nullptr) << c.name;
    }
    EXPECT_EQ(ObjectCount(), before) << c.name;
  }
  EXPECT_EQ(DllGetClassObject(CLSID_QuiloProvider, IID_IClassFactory, nullptr), E_POINTER);
}

TEST(Module, UnloadsOnlyWithoutObjectsAndServerLocks) {
  // The count is shared by the whole process, so this also requires the earlier tests to have
  // released everything.
  ASSERT_EQ(DllCanUnloadNow(), S_OK);
  IClassFactory* factory = nullptr;
  ASSERT_EQ(
      DllGetClassObject(CLSID_QuiloFilter, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
      S_OK);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  // The count runs through the test as follows: factory 1, lock 2, factory released 1, second
  // factory 2, unlocked 1, filter made 2, factory released 1, filter released 0. Only the last
  // state allows unloading.
  factory->LockServer(TRUE);
  factory->Release();
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // the lock alone keeps the module
  ASSERT_EQ(
      DllGetClassObject(CLSID_QuiloFilter, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
      S_OK);
  // The lock was taken through the first factory, which is gone by now. It belongs to the module,
  // so another factory can undo it.
  factory->LockServer(FALSE);

  ICredentialProviderFilter* filter = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_ICredentialProviderFilter,
                                    reinterpret_cast<void**>(&filter)),
            S_OK);
  // The filter has to outlive the factory that made it and keep the module loaded by itself.
  factory->Release();
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  filter->Release();
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST(Module, FactoriesMakeTheirClassOnly) {
  IClassFactory* factory = nullptr;
  ASSERT_EQ(
      DllGetClassObject(CLSID_QuiloProvider, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
      S_OK);
  void* p = reinterpret_cast<void*>(1);
  // The outer object is never called: aggregation is refused before anything is made.
  EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(&p), IID_ICredentialProvider, &p),
            CLASS_E_NOAGGREGATION);
  // The refusal overwrote the start value of 1 with null, so a caller that ignores the result has
  // no stray pointer to use.
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_ICredentialProviderFilter, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_ICredentialProvider, nullptr), E_POINTER);

  ICredentialProvider* provider = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_ICredentialProvider,
                                    reinterpret_cast<void**>(&provider)),
            S_OK);
  IUnknown* unknown = nullptr;
  EXPECT_EQ(provider->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  // COM compares objects by their IUnknown pointer, so asking for it must give the same address as
  // the interface in hand.
  EXPECT_EQ(static_cast<void*>(unknown), static_cast<void*>(provider));
  // Gives back the reference QueryInterface added, so the count is 1 again.
  unknown->Release();
  EXPECT_EQ(provider->QueryInterface(IID_IClassFactory, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  // Reaching 0 proves that the refused QueryInterface above took no reference.
  EXPECT_EQ(provider->Release(), 0u);
  EXPECT_EQ(factory->Release(), 0u);
  EXPECT_EQ(ObjectCount(), 0);
}

}  // namespace
}  // namespace credprov
