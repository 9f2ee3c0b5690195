// Subcommands whose stand-in units are still to come.
#include "command.h"

namespace winsim::cmd {
namespace {
int notYet(std::string_view what) {
  return Complain(kFailed, std::string(what) + " is not available yet.");
}
}  // namespace
int Sc(const Args&) { return notYet("sc"); }
int EventLog(const Args&) { return notYet("eventlog"); }
int Session(const Args&) { return notYet("session"); }
int Account(const Args&) { return notYet("account"); }
int Machine(const Args&) { return notYet("machine"); }
int Supervise(const Args&) { return notYet("supervise"); }
}  // namespace winsim::cmd
