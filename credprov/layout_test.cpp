// The binary interface the logon screen relies on: the 64-bit structure layouts, the
// virtual slot of every interface method, and the interface identifiers.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "clsid.h"
#include "com.h"

namespace credprov {
namespace {

// The offsets and slot numbers below assume 8-byte pointers. A 32-bit build would move fields such
// as pszLabel and halve the slot step, so it stops here instead of failing row by row.
static_assert(sizeof(void*) == 8, "the module is built for 64-bit targets only");
static_assert(sizeof(GUID) == 16);
// The native types can differ from these: on 64-bit Linux wchar_t is 4 bytes and long is 8. A
// WCHAR of 4 would break each string passed to the host, and a DWORD or HRESULT of 8 would shift
// the fields after it.
static_assert(sizeof(WCHAR) == 2 && sizeof(HRESULT) == 4 && sizeof(DWORD) == 4);
static_assert(sizeof(ULONG) == 4 && sizeof(BOOL) == 4 && sizeof(UINT_PTR) == 8);
// The size of an enum is the compiler's choice unless it is fixed, and the host passes this one as
// a 32-bit value.
static_assert(sizeof(CREDENTIAL_PROVIDER_USAGE_SCENARIO) == 4);

// The fields fill the structure with no padding: 4 for the id, 4 for cpft, 8 for the pointer and
// 16 for the GUID make 32. The host reads the label and type through these offsets, so a reordered
// field would hand it the wrong bytes.
static_assert(sizeof(CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR) == 32);
static_assert(offsetof(CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR, dwFieldID) == 0);
static_assert(offsetof(CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR, cpft) == 4);
static_assert(offsetof(CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR, pszLabel) == 8);
static_assert(offsetof(CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR, guidFieldType) == 16);

// The GUID needs only 4-byte alignment, so it starts right at 4. It ends at 20, the byte count
// follows, and the pointer lands on 24 without a gap. A GUID aligned to 8 would move everything
// after the first field.
static_assert(sizeof(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION) == 32);
static_assert(offsetof(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION, ulAuthenticationPackage) == 0);
static_assert(offsetof(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION, clsidCredentialProvider) == 4);
static_assert(offsetof(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION, cbSerialization) == 20);
static_assert(offsetof(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION, rgbSerialization) == 24);

// MessageType takes 4 bytes and 4 bytes of padding follow. The three strings of 16 bytes each then
// start at 8, 24 and 40 and end at 56, where the 8-byte LogonId brings the total to 64.
static_assert(sizeof(KERB_INTERACTIVE_UNLOCK_LOGON) == 64);
static_assert(offsetof(KERB_INTERACTIVE_LOGON, MessageType) == 0);
static_assert(offsetof(KERB_INTERACTIVE_LOGON, LogonDomainName) == 8);
static_assert(offsetof(KERB_INTERACTIVE_LOGON, UserName) == 24);
static_assert(offsetof(KERB_INTERACTIVE_LOGON, Password) == 40);
static_assert(offsetof(KERB_INTERACTIVE_UNLOCK_LOGON, LogonId) == 56);
// Two 16-bit lengths are followed by 4 bytes of padding before the pointer at 8. That gives the
// 16-byte step between the three strings checked above.
static_assert(offsetof(UNICODE_STRING, Length) == 0);
static_assert(offsetof(UNICODE_STRING, MaximumLength) == 2);
static_assert(offsetof(UNICODE_STRING, Buffer) == 8);

// The vtable slot of a virtual method. GCC uses the Itanium representation of member function
// pointers on both targets: a virtual one holds 1 plus the slot's byte offset.
template <class F>
size_t slotOf(F method) {
  // The two words of a member function pointer in that representation. The second is the
  // adjustment to the object pointer; it plays no part in the result and is here so that the sizes
  // agree.
  struct Raw {
    uintptr_t ptr;
    ptrdiff_t adj;
  } raw;
  static_assert(sizeof(F) == sizeof(Raw));
  // The bytes are copied because a member function pointer cannot be cast to an integer, and
  // reading it through another pointer type would be undefined.
  std::memcpy(&raw, &method, sizeof raw);
  // A non-virtual method holds its code address here, which is even for ordinary aligned
  // functions. The check does not stop the run, so a number is still returned and the row is
  // compared as well.
  EXPECT_EQ(raw.ptr % 2, 1u) << "not a virtual method";
  // Slot 3 lies 24 bytes into the table, so ptr is 25 and (25 - 1) / 8 gives 3 back.
  return (raw.ptr - 1) / sizeof(void*);
}

// Callers built elsewhere reach a method by its slot and not by its name, so one virtual method
// added, removed or moved in com.h would send their calls to a neighbour. IUnknown takes slots 0
// to 2, which is why each interface's own methods start at 3. The connectable credential's Connect
// and Disconnect come after the plain credential's last method, at 20 and 21.
TEST(Layout, MethodsSitInTheirPublishedSlots) {
  using C = IConnectableCredentialProviderCredential;
  using E = ICredentialProviderCredentialEvents;
  using P = ICredentialProvider;
  using Q = IQueryContinueWithStatus;
  struct Case {
    const char* name;
    size_t slot, want;
  } cases[] = {
      {"IUnknown::QueryInterface", slotOf(&IUnknown::QueryInterface), 0},
      {"IUnknown::Release", slotOf(&IUnknown::Release), 2},
      {"IClassFactory::CreateInstance", slotOf(&IClassFactory::CreateInstance), 3},
      {"IClassFactory::LockServer", slotOf(&IClassFactory::LockServer), 4},
      {"IQueryContinueWithStatus::QueryContinue", slotOf(&Q::QueryContinue), 3},
      {"IQueryContinueWithStatus::SetStatusMessage", slotOf(&Q::SetStatusMessage), 4},
      {"ICredentialProvider::SetUsageScenario", slotOf(&P::SetUsageScenario), 3},
      {"ICredentialProvider::SetSerialization", slotOf(&P::SetSerialization), 4},
      {"ICredentialProvider::Advise", slotOf(&P::Advise), 5},
      {"ICredentialProvider::UnAdvise", slotOf(&P::UnAdvise), 6},
      {"ICredentialProvider::GetFieldDescriptorCount", slotOf(&P::GetFieldDescriptorCount), 7},
      {"ICredentialProvider::GetFieldDescriptorAt", slotOf(&P::GetFieldDescriptorAt), 8},
      {"ICredentialProvider::GetCredentialCount", slotOf(&P::GetCredentialCount), 9},
      {"ICredentialProvider::GetCredentialAt", slotOf(&P::GetCredentialAt), 10},
      {"Credential::Advise", slotOf(&C::Advise), 3},
      {"Credential::UnAdvise", slotOf(&C::UnAdvise), 4},
      {"Credential::SetSelected", slotOf(&C::SetSelected), 5},
      {"Credential::SetDeselected", slotOf(&C::SetDeselected), 6},
      {"Credential::GetFieldState", slotOf(&C::GetFieldState), 7},
      {"Credential::GetStringValue", slotOf(&C::GetStringValue), 8},
      {"Credential::GetBitmapValue", slotOf(&C::GetBitmapValue), 9},
      {"Credential::GetCheckboxValue", slotOf(&C::GetCheckboxValue), 10},
      {"Credential::GetSubmitButtonValue", slotOf(&C::GetSubmitButtonValue), 11},
      {"Credential::GetComboBoxValueCount", slotOf(&C::GetComboBoxValueCount), 12},
      {"Credential::GetComboBoxValueAt", slotOf(&C::GetComboBoxValueAt), 13},
      {"Credential::SetStringValue", slotOf(&C::SetStringValue), 14},
      {"Credential::SetCheckboxValue", slotOf(&C::SetCheckboxValue), 15},
      {"Credential::SetComboBoxSelectedValue", slotOf(&C::SetComboBoxSelectedValue), 16},
      {"Credential::CommandLinkClicked", slotOf(&C::CommandLinkClicked), 17},
      {"Credential::GetSerialization", slotOf(&C::GetSerialization), 18},
      {"Credential::ReportResult", slotOf(&C::ReportResult), 19},
      {"Credential::Connect", slotOf(&C::Connect), 20},
      {"Credential::Disconnect", slotOf(&C::Disconnect), 21},
      {"Events::SetFieldState", slotOf(&E::SetFieldState), 3},
      {"Events::SetFieldInteractiveState", slotOf(&E::SetFieldInteractiveState), 4},
      {"Events::SetFieldString", slotOf(&E::SetFieldString), 5},
      {"Events::SetFieldCheckbox", slotOf(&E::SetFieldCheckbox), 6},
      {"Events::SetFieldBitmap", slotOf(&E::SetFieldBitmap), 7},
      {"Events::SetFieldComboBoxSelectedItem", slotOf(&E::SetFieldComboBoxSelectedItem), 8},
      {"Events::DeleteFieldComboBoxItem", slotOf(&E::DeleteFieldComboBoxItem), 9},
      {"Events::AppendFieldComboBoxItem", slotOf(&E::AppendFieldComboBoxItem), 10},
      {"Events::SetFieldSubmitButton", slotOf(&E::SetFieldSubmitButton), 11},
      {"Events::OnCreatingWindow", slotOf(&E::OnCreatingWindow), 12},
      {"ICredentialProviderEvents::CredentialsChanged",
       slotOf(&ICredentialProviderEvents::CredentialsChanged), 3},
      {"ICredentialProviderFilter::Filter", slotOf(&ICredentialProviderFilter::Filter), 3},
      {"ICredentialProviderFilter::UpdateRemoteCredential",
       slotOf(&ICredentialProviderFilter::UpdateRemoteCredential), 4},
  };
  // A wrong row does not end the loop, so one run names all the methods that a misplaced
  // declaration has shifted.
  for (const Case& c : cases) EXPECT_EQ(c.slot, c.want) << c.name;
}

// A GUID's 16 bytes in memory, as the registry's text form spells them.
std::string guidText(const GUID& g) {
  const auto* b = reinterpret_cast<const unsigned char*>(&g);
  // The first three GUID fields are little-endian numbers in memory, while the text puts the
  // highest byte first, so their bytes are taken backwards. The last eight are plain bytes and
  // keep their order. For IID_IClassFactory the bytes 01 00 00 00 are read as 3, 2, 1, 0 and give
  // 00000001.
  static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string s = "{";
  for (int i = 0; i < 16; ++i) {
    // A dash before bytes 4, 6, 8 and 10 makes the groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    static const char hex[] = "0123456789ABCDEF";
    // The high half goes first, so 0x8A becomes "8A". The digits are upper case because the
    // results are compared exactly.
    s += hex[b[order[i]] >> 4];
    s += hex[b[order[i]] & 15];
  }
  return s + "}";
}

TEST(Layout, IdentifiersAreThePublishedOnes) {
  struct Case {
    // A reference, so each row reads the constant itself.
    const GUID& id;
    const char* text;
  } cases[] = {
      {IID_IUnknown, "{00000000-0000-0000-C000-000000000046}"},
      {IID_IClassFactory, "{00000001-0000-0000-C000-000000000046}"},
      {IID_ICredentialProvider, "{D27C3481-5A1C-45B2-8AAA-C20EBBE8229E}"},
      {IID_ICredentialProviderCredential, "{63913A93-40C1-481A-818D-4072FF8C70CC}"},
      {IID_IConnectableCredentialProviderCredential, "{9387928B-AC75-4BF9-8AB2-2B93C4A55290}"},
      {IID_ICredentialProviderCredentialEvents, "{FA6FA76B-66B7-4B11-95F1-86171118E816}"},
      {IID_ICredentialProviderEvents, "{34201E5A-A787-41A3-A5A4-BD6DCF2A854E}"},
      {IID_ICredentialProviderFilter, "{A5DA53F9-D475-4080-A120-910C4A739880}"},
      {IID_IQueryContinueWithStatus, "{9090BE5B-502B-41FB-BCCC-0049A6C7254B}"},
  };
  // Comparing whole texts also catches two swapped fields or a wrong byte order, which a look at
  // the numbers in a header easily misses.
  for (const Case& c : cases) EXPECT_EQ(guidText(c.id), c.text);
  // The registry spelling of the module's own classes matches their binary values.
  auto narrow = [](const char16_t* s) {
    // Each 16-bit unit is cut to one char, which holds for ASCII, and the braces, dashes and hex
    // digits of a class identifier are nothing else.
    return std::string(s, s + std::char_traits<char16_t>::length(s));
  };
  // The text form names the registry key and the binary form is what a class request carries. If
  // they drifted apart, the host would find the module under one identifier and ask it for
  // another.
  EXPECT_EQ(guidText(CLSID_QuiloProvider), narrow(kProviderClsidText));
  EXPECT_EQ(guidText(CLSID_QuiloFilter), narrow(kFilterClsidText));
}

}  // namespace
}  // namespace credprov
