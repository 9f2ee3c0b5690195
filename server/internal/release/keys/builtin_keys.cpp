// The release key texts of one kind of program, fixed by its build (QUILO_RELEASE_KEY and
// QUILO_RELEASE_KEY2).
#include "release/release.h"

namespace quilo::release {

const char* const kBuiltinKeyText = QUILO_RELEASE_KEY;
const char* const kSecondKeyText = QUILO_RELEASE_KEY2;

}  // namespace quilo::release
