// winsim: the administrator's view of the Linux stand-in for the Windows facilities, in the
// look of reg.exe, sc.exe and the Event Viewer. Works on $QUILO_SYSROOT (default
// /var/lib/quilo-sys).
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "command.h"

namespace winsim::cmd {

// Turns the command line into one subcommand call whose return value becomes the exit code of the
// process. main takes argv[1] as the command and passes the rest as Args, so a handler finds its
// own operation or first operand in args[0]. The reporting helpers write to stderr and return the
// exit code, which lets a handler report and leave in one return statement. The parsing helpers
// only answer true or false and leave the wording to their caller.
int Complain(int code, std::string_view text) {
  std::cerr << "ERROR: " << text << "\n";
  return code;
}

int Usage(std::string_view text, std::string_view usage) {
  if (!text.empty()) std::cerr << "ERROR: " << text << "\n";
  std::cerr << "usage: " << usage << "\n";
  return kUsage;
}

// name must be given in lower case, since only arg is folded: /V and -v both match "v". The
// lengths are compared first, so an empty arg is refused before arg[0] is read.
bool IsOption(std::string_view arg, std::string_view name) {
  if (arg.size() != name.size() + 1 || (arg[0] != '/' && arg[0] != '-')) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = arg[i + 1];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

// out is written only on success. Signs, blanks and a bare 0x are refused, and a leading zero
// stays decimal: 010 gives 10.
bool ParseUint32(std::string_view text, uint32_t& out) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    // Checked after each digit, so v fits 32 bits before the next multiplication and the 64-bit
    // product cannot wrap: 4294967296 fails on its last digit.
    if (v > 0xFFFFFFFFull) return false;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace winsim::cmd

namespace {

constexpr const char* kUsageText =
    "usage: winsim COMMAND [ARGUMENTS]\n"
    "\n"
    "The Linux stand-in for the Windows facilities, kept under $QUILO_SYSROOT\n"
    "(default /var/lib/quilo-sys).\n"
    "\n"
    "  reg query KEY [/v NAME | /ve] [/s]\n"
    "  reg add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]\n"
    "  reg delete KEY [/v NAME | /ve | /va] [/f]\n"
    "  sc query|start|stop|qc|qfailure|delete NAME\n"
    "  sc create NAME binPath= CMDLINE [start= auto|demand|disabled] [DisplayName= TEXT]\n"
    "  sc failure NAME reset= SECONDS actions= restart/MS[/restart/MS...]\n"
    "  eventlog [-n N] [-source S]\n"
    "  session add ID [-protocol console|rdp] [-address IP] [-user U] [-domain D]\n"
    "  session remove ID\n"
    "  session list\n"
    "  account add NAME PASSWORD [STATUS]\n"
    "  account remove NAME\n"
    "  machine [-computer-name NAME] [-domain NAME] [-safe-mode 0|1|2]\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace winsim::cmd;
  if (argc < 2 || std::strcmp(argv[1], "help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
      std::strcmp(argv[1], "--help") == 0) {
    // Help that was asked for goes to stdout with success; a call without arguments gets the same
    // text on stderr with kUsage.
    std::fputs(kUsageText, argc < 2 ? stderr : stdout);
    return argc < 2 ? kUsage : kOk;
  }
  std::string command = argv[1];
  Args args(argv + 2, argv + argc);
  if (command == "reg") return Reg(args);
  if (command == "sc") return Sc(args);
  if (command == "eventlog") return EventLog(args);
  if (command == "session") return Session(args);
  if (command == "account") return Account(args);
  if (command == "machine") return Machine(args);
  if (command == "supervise") return Supervise(args);
  std::fprintf(stderr, "ERROR: unknown command \"%s\"\n", command.c_str());
  std::fputs(kUsageText, stderr);
  return kUsage;
}
