// The COM and credential provider declarations the module is built against, written from the
// published interfaces: basic types with their Windows sizes, HRESULT and Win32 error numbers,
// the interfaces as classes of pure virtual methods in published slot order (IUnknown's three
// first, no virtual destructor), the enumerations and structures with their Windows x64
// layouts, and the interface identifiers. The same declarations serve the Windows DLL and the
// Linux shared object, so any host written from the published interfaces can load either, and
// they are what tools/logonui drives the module with.
//
// Everything lives in namespace credprov, so a file that includes this header must not include
// the Windows headers (whose macros use the same names); the OS adapters under sys/ include
// those instead and never this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace credprov {

// Basic types with the sizes of the Windows x64 ABI on both targets.
using HRESULT = int32_t;
using NTSTATUS = int32_t;
using BOOL = int32_t;
using DWORD = uint32_t;
using ULONG = uint32_t;
using USHORT = uint16_t;
using UINT_PTR = uintptr_t;
using WCHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using BYTE = uint8_t;
using HBITMAP = void*;
using HWND = void*;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

// A GUID in its 16-byte Windows layout.
struct GUID {
  // Data1 to Data3 are integers in native byte order, Data4 is plain bytes. In the text
  // {CA7D0A63-BC86-40ED-82BF-...} the first three groups are Data1 to Data3, so CA7D0A63 lies in
  // memory as 63 0A 7D CA on x64, while 82 BF follow as written.
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

// Exact 16-byte comparison.
inline bool SameGuid(const GUID& a, const GUID& b) {
  // Comparing raw memory is exact because the struct has no padding: 4 + 2 + 2 + 8 = 16 bytes.
  return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// HRESULT values.
inline constexpr HRESULT S_OK = 0;
// A success code, since it is not negative: Succeeded(S_FALSE) is true. Where a callee uses it to
// say no, as QueryContinue does, compare with S_OK.
inline constexpr HRESULT S_FALSE = 1;
// The literals do not fit a signed 32-bit integer, so the cast turns them into negative numbers,
// 0x80004001 becoming -2147467263; the sign is what Failed tests.
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
// This value and the next three are Win32 codes in HRESULT form: 0x80070005 is
// HresultFromWin32(5), and the low halves 6, 14 and 87 follow the same pattern. A wrapped
// ERROR_ACCESS_DENIED thus compares equal to E_ACCESSDENIED.
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005);
inline constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);

inline constexpr bool Succeeded(HRESULT hr) { return hr >= 0; }
inline constexpr bool Failed(HRESULT hr) { return hr < 0; }

// A Win32 error code as an HRESULT (FACILITY_WIN32); codes of 0 or below stay as they are.
inline constexpr HRESULT HresultFromWin32(uint32_t code) {
  // Error 1223 is 0x4C7 and becomes 0x800704C7: failure bit, facility 7, code in the low 16 bits.
  // Zero stays S_OK, and a value that already is a failure HRESULT has its top bit set, reads as
  // negative and passes through, so wrapping twice changes nothing. A positive code above 0xFFFF
  // loses its upper bits.
  return static_cast<int32_t>(code) <= 0
             ? static_cast<HRESULT>(code)
             : static_cast<HRESULT>((code & 0x0000FFFF) | (7u << 16) | 0x80000000u);
}
// An NTSTATUS as an HRESULT (the facility-NT bit set).
inline constexpr HRESULT HresultFromNt(NTSTATUS status) {
  // 0xC000006D becomes 0xD000006D, which keeps its sign and so still counts as failed. Status 0
  // becomes 0x10000000: Succeeded accepts it, but it does not equal S_OK.
  return static_cast<HRESULT>(static_cast<uint32_t>(status) | 0x10000000u);
}

// Win32 error numbers the module meets.
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_BROKEN_PIPE = 109;
inline constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr uint32_t ERROR_PIPE_BUSY = 231;
inline constexpr uint32_t ERROR_IO_PENDING = 997;
inline constexpr uint32_t ERROR_CANCELLED = 1223;
inline constexpr uint32_t ERROR_NO_LOGON_SERVERS = 1311;
inline constexpr uint32_t ERROR_LOGON_FAILURE = 1326;
inline constexpr uint32_t ERROR_PASSWORD_EXPIRED = 1330;
inline constexpr uint32_t ERROR_ACCOUNT_DISABLED = 1331;
inline constexpr uint32_t ERROR_LOGON_TYPE_NOT_GRANTED = 1385;
inline constexpr uint32_t ERROR_TIMEOUT = 1460;
inline constexpr uint32_t ERROR_ACCOUNT_EXPIRED = 1793;
inline constexpr uint32_t ERROR_PASSWORD_MUST_CHANGE = 1907;
inline constexpr uint32_t ERROR_ACCOUNT_LOCKED_OUT = 1909;

// Enumerations (32-bit on both targets, published values).
enum CREDENTIAL_PROVIDER_USAGE_SCENARIO : int32_t {
  // The fixed int32_t base gives these enumerations the size a Windows host passes, and lets a
  // number outside the list arrive without undefined behaviour. The values cross the binary
  // interface, so they must not be renumbered.
  CPUS_INVALID = 0,
  CPUS_LOGON = 1,
  CPUS_UNLOCK_WORKSTATION = 2,
  CPUS_CHANGE_PASSWORD = 3,
  CPUS_CREDUI = 4,
  CPUS_PLAP = 5,
};

enum CREDENTIAL_PROVIDER_FIELD_TYPE : int32_t {
  CPFT_INVALID = 0,
  CPFT_LARGE_TEXT = 1,
  CPFT_SMALL_TEXT = 2,
  CPFT_COMMAND_LINK = 3,
  CPFT_EDIT_TEXT = 4,
  CPFT_PASSWORD_TEXT = 5,
  CPFT_TILE_IMAGE = 6,
  CPFT_CHECKBOX = 7,
  CPFT_COMBOBOX = 8,
  CPFT_SUBMIT_BUTTON = 9,
};

enum CREDENTIAL_PROVIDER_FIELD_STATE : int32_t {
  CPFS_HIDDEN = 0,
  CPFS_DISPLAY_IN_SELECTED_TILE = 1,
  CPFS_DISPLAY_IN_DESELECTED_TILE = 2,
  CPFS_DISPLAY_IN_BOTH = 3,
};

enum CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE : int32_t {
  CPFIS_NONE = 0,
  CPFIS_READONLY = 1,
  CPFIS_DISABLED = 2,
  CPFIS_FOCUSED = 3,
};

enum CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE : int32_t {
  // The first value keeps the tile up for more input, the second ends the attempt without a
  // credential and the third hands one over. QuiloCredential answers with these three.
  CPGSR_NO_CREDENTIAL_NOT_FINISHED = 0,
  CPGSR_NO_CREDENTIAL_FINISHED = 1,
  CPGSR_RETURN_CREDENTIAL_FINISHED = 2,
  CPGSR_RETURN_NO_CREDENTIAL_FINISHED = 3,
};

enum CREDENTIAL_PROVIDER_STATUS_ICON : int32_t {
  CPSI_NONE = 0,
  CPSI_ERROR = 1,
  CPSI_WARNING = 2,
  CPSI_SUCCESS = 3,
};

enum KERB_LOGON_SUBMIT_TYPE : int32_t {
  KerbInteractiveLogon = 2,
  KerbWorkstationUnlockLogon = 7,
};

// Structures with the Windows x64 member layout (natural alignment).
struct CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR {
  DWORD dwFieldID;
  CREDENTIAL_PROVIDER_FIELD_TYPE cpft;
  LPWSTR pszLabel;
  GUID guidFieldType;
};

struct CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION {
  // Offsets on x64 are 0, 4, 20 and 24, 32 bytes in all; the CLSID needs only 4-byte alignment, so
  // no gap precedes it. In GetSerialization the module allocates rgbSerialization with the task
  // allocator and the host takes it over.
  ULONG ulAuthenticationPackage;
  CLSID clsidCredentialProvider;
  ULONG cbSerialization;
  BYTE* rgbSerialization;
};

// In the packed form of the logon structures Buffer holds an offset from the block's start.
struct UNICODE_STRING {
  // Lengths are in bytes: alice has Length 10, with no terminator counted. Sixteen bits cap a
  // string at 32767 UTF-16 units. Four padding bytes follow the two lengths, so Buffer sits at
  // offset 8 and the struct takes 16 bytes.
  USHORT Length;
  USHORT MaximumLength;
  WCHAR* Buffer;
};

struct LUID {
  DWORD LowPart;
  int32_t HighPart;
};

struct KERB_INTERACTIVE_LOGON {
  // Four padding bytes follow, so the strings start at offsets 8, 24 and 40 and the struct takes
  // 56 bytes.
  KERB_LOGON_SUBMIT_TYPE MessageType;
  UNICODE_STRING LogonDomainName;
  UNICODE_STRING UserName;
  UNICODE_STRING Password;
};

struct KERB_INTERACTIVE_UNLOCK_LOGON {
  // Must stay first: the block then begins with MessageType whichever of the two structures it is
  // read as. LogonId lands at offset 56 and the whole is 64 bytes.
  KERB_INTERACTIVE_LOGON Logon;
  LUID LogonId;
};

// Interfaces, in published slot order.
class IUnknown {
 public:
  // On success *ppv carries a reference that the caller has to release. The order of declarations
  // fixes the vtable slots, 0 to 2 here, and a directly derived interface goes on at 3; inserting,
  // removing or swapping a method makes a host call the wrong function.
  virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
};

class IClassFactory : public IUnknown {
 public:
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;
};

class IQueryContinue : public IUnknown {
 public:
  // S_OK means carry on and S_FALSE means the user cancelled; both pass Succeeded, so test for
  // S_OK itself.
  virtual HRESULT QueryContinue() = 0;
};

class IQueryContinueWithStatus : public IQueryContinue {
 public:
  virtual HRESULT SetStatusMessage(LPCWSTR text) = 0;
};

// Declared early because the events interface takes the credential as an argument while the
// credential's Advise takes the events interface.
class ICredentialProviderCredential;

class ICredentialProviderCredentialEvents : public IUnknown {
 public:
  // The host implements this interface and the tile calls it, passing itself as cred so that the
  // host knows whose field changes.
  virtual HRESULT SetFieldState(ICredentialProviderCredential* cred, DWORD field,
                                CREDENTIAL_PROVIDER_FIELD_STATE state) = 0;
  virtual HRESULT SetFieldInteractiveState(ICredentialProviderCredential* cred, DWORD field,
                                           CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE state) = 0;
  virtual HRESULT SetFieldString(ICredentialProviderCredential* cred, DWORD field,
                                 LPCWSTR text) = 0;
  virtual HRESULT SetFieldCheckbox(ICredentialProviderCredential* cred, DWORD field, BOOL checked,
                                   LPCWSTR label) = 0;
  virtual HRESULT SetFieldBitmap(ICredentialProviderCredential* cred, DWORD field,
                                 HBITMAP bitmap) = 0;
  virtual HRESULT SetFieldComboBoxSelectedItem(ICredentialProviderCredential* cred, DWORD field,
                                               DWORD item) = 0;
  virtual HRESULT DeleteFieldComboBoxItem(ICredentialProviderCredential* cred, DWORD field,
                                          DWORD item) = 0;
  virtual HRESULT AppendFieldComboBoxItem(ICredentialProviderCredential* cred, DWORD field,
                                          LPCWSTR item) = 0;
  virtual HRESULT SetFieldSubmitButton(ICredentialProviderCredential* cred, DWORD field,
                                       DWORD adjacentTo) = 0;
  virtual HRESULT OnCreatingWindow(HWND* window) = 0;
};

class ICredentialProviderCredential : public IUnknown {
 public:
  virtual HRESULT Advise(ICredentialProviderCredentialEvents* events) = 0;
  virtual HRESULT UnAdvise() = 0;
  virtual HRESULT SetSelected(BOOL* autoLogon) = 0;
  virtual HRESULT SetDeselected() = 0;
  virtual HRESULT GetFieldState(DWORD field, CREDENTIAL_PROVIDER_FIELD_STATE* state,
                                CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* interactive) = 0;
  virtual HRESULT GetStringValue(DWORD field, LPWSTR* text) = 0;
  virtual HRESULT GetBitmapValue(DWORD field, HBITMAP* bitmap) = 0;
  virtual HRESULT GetCheckboxValue(DWORD field, BOOL* checked, LPWSTR* label) = 0;
  virtual HRESULT GetSubmitButtonValue(DWORD field, DWORD* adjacentTo) = 0;
  virtual HRESULT GetComboBoxValueCount(DWORD field, DWORD* items, DWORD* selected) = 0;
  virtual HRESULT GetComboBoxValueAt(DWORD field, DWORD item, LPWSTR* text) = 0;
  virtual HRESULT SetStringValue(DWORD field, LPCWSTR text) = 0;
  virtual HRESULT SetCheckboxValue(DWORD field, BOOL checked) = 0;
  virtual HRESULT SetComboBoxSelectedValue(DWORD field, DWORD selected) = 0;
  virtual HRESULT CommandLinkClicked(DWORD field) = 0;
  // For a connectable credential the host calls this after Connect has returned, which is how
  // QuiloCredential can leave its outcome in a member and turn it into a response here.
  virtual HRESULT GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
                                   CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization,
                                   LPWSTR* statusText,
                                   CREDENTIAL_PROVIDER_STATUS_ICON* statusIcon) = 0;
  virtual HRESULT ReportResult(NTSTATUS status, NTSTATUS substatus, LPWSTR* statusText,
                               CREDENTIAL_PROVIDER_STATUS_ICON* statusIcon) = 0;
};

class IConnectableCredentialProviderCredential : public ICredentialProviderCredential {
 public:
  // May block, which is why it gets status: the callee asks it for cancellation and sends it
  // progress text.
  virtual HRESULT Connect(IQueryContinueWithStatus* status) = 0;
  virtual HRESULT Disconnect() = 0;
};

class ICredentialProviderEvents : public IUnknown {
 public:
  // adviseContext has to be the value the host passed to ICredentialProvider::Advise, from which
  // it tells the providers apart.
  virtual HRESULT CredentialsChanged(UINT_PTR adviseContext) = 0;
};

class ICredentialProvider : public IUnknown {
 public:
  // Comes before the other setup calls; a provider turns down a scenario it does not serve by
  // returning a failure.
  virtual HRESULT SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, DWORD flags) = 0;
  virtual HRESULT SetSerialization(
      const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization) = 0;
  virtual HRESULT Advise(ICredentialProviderEvents* events, UINT_PTR context) = 0;
  virtual HRESULT UnAdvise() = 0;
  virtual HRESULT GetFieldDescriptorCount(DWORD* count) = 0;
  virtual HRESULT GetFieldDescriptorAt(DWORD index,
                                       CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** descriptor) = 0;
  virtual HRESULT GetCredentialCount(DWORD* count, DWORD* defaultIndex, BOOL* autoLogon) = 0;
  virtual HRESULT GetCredentialAt(DWORD index, ICredentialProviderCredential** credential) = 0;
};

class ICredentialProviderFilter : public IUnknown {
 public:
  // providers and allow are parallel arrays of count entries; writing FALSE to allow[i] hides the
  // provider named by providers[i].
  virtual HRESULT Filter(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, DWORD flags, GUID* providers,
                         BOOL* allow, DWORD count) = 0;
  virtual HRESULT UpdateRemoteCredential(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* in,
                                         CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* out) = 0;
};

// Interface identifiers.
inline constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IQueryContinue = {
    0x7307055c, 0xb24a, 0x486b, {0x9f, 0x25, 0x16, 0x3e, 0x59, 0x7a, 0x28, 0xa9}};
inline constexpr IID IID_IQueryContinueWithStatus = {
    0x9090be5b, 0x502b, 0x41fb, {0xbc, 0xcc, 0x00, 0x49, 0xa6, 0xc7, 0x25, 0x4b}};
inline constexpr IID IID_ICredentialProvider = {
    0xd27c3481, 0x5a1c, 0x45b2, {0x8a, 0xaa, 0xc2, 0x0e, 0xbb, 0xe8, 0x22, 0x9e}};
inline constexpr IID IID_ICredentialProviderCredential = {
    0x63913a93, 0x40c1, 0x481a, {0x81, 0x8d, 0x40, 0x72, 0xff, 0x8c, 0x70, 0xcc}};
inline constexpr IID IID_IConnectableCredentialProviderCredential = {
    0x9387928b, 0xac75, 0x4bf9, {0x8a, 0xb2, 0x2b, 0x93, 0xc4, 0xa5, 0x52, 0x90}};
inline constexpr IID IID_ICredentialProviderCredentialEvents = {
    0xfa6fa76b, 0x66b7, 0x4b11, {0x95, 0xf1, 0x86, 0x17, 0x11, 0x18, 0xe8, 0x16}};
inline constexpr IID IID_ICredentialProviderEvents = {
    0x34201e5a, 0xa787, 0x41a3, {0xa5, 0xa4, 0xbd, 0x6d, 0xcf, 0x2a, 0x85, 0x4e}};
inline constexpr IID IID_ICredentialProviderFilter = {
    0xa5da53f9, 0xd475, 0x4080, {0xa1, 0x20, 0x91, 0x0c, 0x4a, 0x73, 0x98, 0x80}};

// The module's exports, as a host finds them by name.
using DllGetClassObjectFn = HRESULT (*)(REFCLSID clsid, REFIID riid, void** ppv);
using DllCanUnloadNowFn = HRESULT (*)();
using DllRegisterServerFn = HRESULT (*)();
using DllUnregisterServerFn = HRESULT (*)();

}  // namespace credprov
