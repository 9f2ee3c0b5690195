// The module's two COM class identifiers, fixed for every build. quilo's setup code keeps its
// own copy of the same values; registry key names use the braced upper-case text form.
#pragma once

#include "com.h"

namespace credprov {

// QuiloProvider, the logon tile's provider.
inline constexpr CLSID CLSID_QuiloProvider = {
    0xCA7D0A63, 0xBC86, 0x40ED, {0x82, 0xBF, 0xBB, 0x2F, 0x8A, 0xE6, 0x42, 0x2C}};
inline constexpr char16_t kProviderClsidText[] = u"{CA7D0A63-BC86-40ED-82BF-BB2F8AE6422C}";

// QuiloFilter, the provider filter that leaves only the tile above.
inline constexpr CLSID CLSID_QuiloFilter = {
    0xB6444E4A, 0xEF90, 0x45E2, {0xB4, 0x2C, 0x74, 0x02, 0xB1, 0x1C, 0x81, 0x25}};
inline constexpr char16_t kFilterClsidText[] = u"{B6444E4A-EF90-45E2-B42C-7402B11C8125}";

}  // namespace credprov
