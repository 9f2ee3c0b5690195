// The class identifiers that quilo shares with the credential provider module, in the braced
// upper-case form of registry key names. The module holds its own copy; the two never link.
#pragma once

namespace quilo::winlogon {

inline constexpr const char* kProviderCLSID = "{CA7D0A63-BC86-40ED-82BF-BB2F8AE6422C}";
inline constexpr const char* kFilterCLSID = "{B6444E4A-EF90-45E2-B42C-7402B11C8125}";

}  // namespace quilo::winlogon
