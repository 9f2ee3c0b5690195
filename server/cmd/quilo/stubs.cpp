// Entry points of the command families that this build does not carry yet. Each fails
// through fatal with a plain message, so every command word of the usage text is wired.
#include "quilo/program.h"

namespace quilo::cmd {

void notAvailable(const std::string& command) {
  fatal("команда %s недоступна в этой сборке quilo", command);
}

}  // namespace quilo::cmd
