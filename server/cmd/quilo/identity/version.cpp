// The version text of one program, fixed by its build (QUILO_PROGRAM_VERSION).
#include "quilo/program.h"

namespace quilo::cmd {

const char* const kVersion = QUILO_PROGRAM_VERSION;

}  // namespace quilo::cmd
