// Entry points of the command families that this build does not carry yet. Each fails
// through fatal with a plain message, so every command word of the usage text is wired.
#include "quilo/program.h"

namespace quilo::cmd {

void notAvailable(const std::string& command) {
  fatal("команда %s недоступна в этой сборке quilo", command);
}

void cmdInit(const std::string&, const Args&) { notAvailable("init"); }
void cmdSetup(const std::string&, const Args&) { notAvailable("setup"); }
int cmdDoctor(const std::string&, const Args&) { notAvailable("doctor"); }
int cmdUpdate(const std::string&, const Args&) { notAvailable("update"); }
int cmdService(const std::string&, const Args&) { notAvailable("service"); }
void cmdList(agent::Config&, const Args&) { notAvailable("list"); }
void cmdPair(agent::Config&, const Args&) { notAvailable("pair"); }
void cmdUnpair(agent::Config&, const Args&) { notAvailable("unpair"); }
void cmdTest(agent::Config&, const Args&) { notAvailable("test"); }

}  // namespace quilo::cmd
