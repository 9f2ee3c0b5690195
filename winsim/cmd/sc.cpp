// winsim sc: the service manager stand-in in the look of sc.exe, and the hidden `supervise`
// command that `sc start` runs for each started service.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <optional>

#include "command.h"
#include "winsim/services.h"

namespace winsim::cmd {
namespace {

// Runs service commands against the services library and prints the results in fixed text blocks.
// Sc picks a handler by args[0] and passes it the service name from args[1]; create and failure
// also get the whole argument list, because they read options from index 2 on. Library errors pass
// through scFailed, wrong arguments through Usage. Supervise is a separate entry that leaves a
// supervisor running in a forked child.
constexpr std::string_view kScUsage =
    "winsim sc query|start|stop|qc|qfailure|delete NAME\n"
    "       winsim sc create NAME binPath= CMDLINE [start= auto|demand|disabled] "
    "[DisplayName= TEXT]\n"
    "       winsim sc failure NAME reset= SECONDS actions= restart/MS[/restart/MS...]";

// "[SC] OpenService FAILED 1060:\n\nThe specified service does not exist ...\n".
int scFailed(std::string_view call, const Error& e) {
  // The Windows text is looked up again by code, because e.message also carries the name of what
  // failed in front of it.
  std::cerr << "[SC] " << call << " FAILED " << e.code << ":\n\n" << ErrorText(e.code) << "\n";
  if (auto p = e.message.rfind(" ("); p != std::string::npos && e.message.ends_with(")"))
    std::cerr << e.message.substr(p + 2, e.message.size() - p - 3) << "\n";
  return kFailed;
}

std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%x", v);
  return b;
}

void printStatus(const std::string& name, const ServiceStatus& s) {
  std::string controls;
  // The line of accepted controls appears for a running service even when it accepts none, and in
  // other states only when some control bit is set.
  if (s.state == ServiceState::kRunning || s.controls_accepted != 0)
    controls =
        std::string("(") + ((s.controls_accepted & kAcceptStop) ? "STOPPABLE" : "NOT_STOPPABLE") +
        ", NOT_PAUSABLE, " +
        ((s.controls_accepted & kAcceptShutdown) ? "ACCEPTS_SHUTDOWN" : "IGNORES_SHUTDOWN") + ")";
  std::cout << "\nSERVICE_NAME: " << name << "\n"
            << "        TYPE               : 10  WIN32_OWN_PROCESS\n"
            << "        STATE              : " << static_cast<uint32_t>(s.state) << "  "
            << StateName(s.state) << "\n";
  if (!controls.empty()) std::cout << "                                " << controls << "\n";
  // The exit code is shown in decimal and in hexadecimal, so 1067 reads 1067  (0x42b). The service
  // exit code, checkpoint and wait hint are constants here, not read from the status.
  std::cout << "        WIN32_EXIT_CODE    : " << s.exit_code << "  (" << hex(s.exit_code) << ")\n"
            << "        SERVICE_EXIT_CODE  : 0  (0x0)\n"
            << "        CHECKPOINT         : 0x0\n"
            << "        WAIT_HINT          : 0x0\n"
            << "        PID                : " << s.pid << "\n\n";
}

std::string startName(uint32_t start) {
  switch (start) {
    case kStartAuto:
      return "2   AUTO_START";
    case kStartDemand:
      return "3   DEMAND_START";
    case kStartDisabled:
      return "4   DISABLED";
  }
  // A start value without a name here is still shown, as its bare number.
  return std::to_string(start);
}

std::string errorControlName(uint32_t e) {
  switch (e) {
    case 0:
      return "0   IGNORE";
    case 1:
      return "1   NORMAL";
    case 2:
      return "2   SEVERE";
    case 3:
      return "3   CRITICAL";
  }
  return std::to_string(e);
}

int query(const std::string& name) {
  auto s = QueryServiceStatus(name);
  // The library opens the service and queries it in one call, so the step to name in the message
  // is chosen from the error code: a service that does not exist counts as a failed OpenService.
  // start, stop, qfailure, remove and failure choose in the same way.
  if (!s)
    return scFailed(
        s.error().code == kErrorServiceDoesNotExist ? "OpenService" : "QueryServiceStatus",
        s.error());
  printStatus(name, *s);
  return kOk;
}

int start(const std::string& name) {
  if (auto r = StartService(name); !r)
    return scFailed(r.error().code == kErrorServiceDoesNotExist ? "OpenService" : "StartService",
                    r.error());
  // The status is read anew after the start, and its result becomes the exit code: if this query
  // fails, the command reports failure although StartService succeeded.
  return query(name);
}

int stop(const std::string& name) {
  auto s = ControlService(name, kControlStop);
  if (!s)
    return scFailed(s.error().code == kErrorServiceDoesNotExist ? "OpenService" : "ControlService",
                    s.error());
  // Prints the status that ControlService returned, without a second query, so it shows the state
  // at that moment and not necessarily the final one.
  printStatus(name, *s);
  return kOk;
}

int qc(const std::string& name) {
  auto c = QueryServiceConfig(name);
  if (!c) return scFailed("OpenService", c.error());
  std::cout << "[SC] QueryServiceConfig SUCCESS\n\n"
            << "SERVICE_NAME: " << name << "\n"
            << "        TYPE               : 10  WIN32_OWN_PROCESS\n"
            << "        START_TYPE         : " << startName(c->start) << "\n"
            << "        ERROR_CONTROL      : " << errorControlName(c->error_control) << "\n"
            << "        BINARY_PATH_NAME   : " << c->image_path << "\n"
            << "        LOAD_ORDER_GROUP   : \n"
            << "        TAG                : 0\n"
            << "        DISPLAY_NAME       : " << c->display_name << "\n"
            << "        DEPENDENCIES       : \n"
            << "        SERVICE_START_NAME : " << c->object_name << "\n";
  return kOk;
}

int qfailure(const std::string& name) {
  auto fa = QueryFailureActions(name);
  if (!fa)
    return scFailed(
        fa.error().code == kErrorServiceDoesNotExist ? "OpenService" : "QueryServiceConfig2",
        fa.error());
  std::cout << "[SC] QueryServiceConfig2 SUCCESS\n\n"
            << "SERVICE_NAME: " << name << "\n"
            << "        RESET_PERIOD (in seconds)    : " << fa->reset.count() << "\n"
            << "        REBOOT_MESSAGE               : \n"
            << "        COMMAND_LINE                 : \n";
  // The label stands on the first action only and later ones are indented to line up under it.
  // Without actions the label is not printed at all.
  for (size_t i = 0; i < fa->actions.size(); ++i) {
    const FailureAction& a = fa->actions[i];
    std::cout << (i == 0 ? "        FAILURE_ACTIONS              : "
                         : "                                       ")
              << (a.kind == FailureAction::Kind::kRestart ? "RESTART" : "NONE")
              << " -- Delay = " << a.delay.count() << " milliseconds.\n";
  }
  return kOk;
}

int remove(const std::string& name) {
  if (auto r = DeleteService(name); !r)
    return scFailed(r.error().code == kErrorServiceDoesNotExist ? "OpenService" : "DeleteService",
                    r.error());
  std::cout << "[SC] DeleteService SUCCESS\n";
  return kOk;
}

// The "option= value" pairs of sc create and sc failure (the option names without case).
std::optional<std::map<std::string, std::string>> pairs(const Args& args, size_t from) {
  std::map<std::string, std::string> out;
  for (size_t i = from; i < args.size(); ++i) {
    std::string key = args[i];
    std::string value;
    // Only the first equals sign splits, so a command line may hold more of them: "binPath=/bin/x
    // --a=b" gives binpath and "/bin/x --a=b".
    size_t eq = key.find('=');
    if (eq == std::string::npos) return std::nullopt;
    value = key.substr(eq + 1);
    key = key.substr(0, eq);
    // Both spellings work: "start=auto" is one argument, while "start=" takes the next argument as
    // its value, even if that looks like another option. An option that ends the list without a
    // value makes the whole parse fail.
    if (value.empty()) {
      if (i + 1 >= args.size()) return std::nullopt;
      value = args[++i];
    }
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Of a repeated option the last value wins. Keys are stored in lower case, so callers must
    // look them up that way; values keep their case.
    out[key] = value;
  }
  return out;
}

int create(const std::string& name, const Args& args) {
  auto opts = pairs(args, 2);
  if (!opts || !opts->count("binpath")) return Usage("sc create wants binPath= CMDLINE", kScUsage);
  ServiceConfig c;
  c.image_path = (*opts)["binpath"];
  // Presence is tested with count first, since operator[] on the map would insert an empty entry
  // and lose the fallback to the service name.
  c.display_name = opts->count("displayname") ? (*opts)["displayname"] : name;
  if (opts->count("start")) {
    const std::string& s = (*opts)["start"];
    // Values are compared with case, so start= Auto is refused, although the option name itself
    // may be written in any case.
    if (s == "auto")
      c.start = kStartAuto;
    else if (s == "demand")
      c.start = kStartDemand;
    else if (s == "disabled")
      c.start = kStartDisabled;
    else
      return Usage("start= wants auto, demand or disabled", kScUsage);
  }
  // Unknown options are refused before CreateService runs, so a mistyped one leaves no service
  // behind.
  for (const auto& [k, _] : *opts)
    if (k != "binpath" && k != "displayname" && k != "start")
      return Usage("unknown option \"" + k + "=\"", kScUsage);
  if (auto r = CreateService(name, c); !r) return scFailed("CreateService", r.error());
  std::cout << "[SC] CreateService SUCCESS\n";
  return kOk;
}

int failure(const std::string& name, const Args& args) {
  std::string text;
  // Joins the arguments from index 2 with single blanks, since Parse takes one text: the arguments
  // reset=, 60, actions= and restart/5000 become "reset= 60 actions= restart/5000".
  for (size_t i = 2; i < args.size(); ++i) text += (i > 2 ? " " : "") + args[i];
  auto fa = FailureActions::Parse(text);
  if (!fa) return Usage(fa.error().message, kScUsage);
  if (auto r = SetFailureActions(name, *fa); !r)
    return scFailed(
        r.error().code == kErrorServiceDoesNotExist ? "OpenService" : "ChangeServiceConfig2",
        r.error());
  std::cout << "[SC] ChangeServiceConfig2 SUCCESS\n";
  return kOk;
}

}  // namespace

int Sc(const Args& args) {
  if (args.size() < 2) return Usage("", kScUsage);
  const std::string& op = args[0];
  const std::string& name = args[1];
  // Commands that take only a name require exactly two arguments; with more, they fall through to
  // the usage error at the end. create and failure check their own arguments.
  bool bare = args.size() == 2;
  if (op == "query" && bare) return query(name);
  if (op == "start" && bare) return start(name);
  if (op == "stop" && bare) return stop(name);
  if (op == "qc" && bare) return qc(name);
  if (op == "qfailure" && bare) return qfailure(name);
  if (op == "delete" && bare) return remove(name);
  if (op == "create") return create(name, args);
  if (op == "failure") return failure(name, args);
  return Usage("unknown sc command \"" + op + "\" or wrong arguments", kScUsage);
}

int Supervise(const Args& args) {
  if (args.empty() || args.size() > 2) return Usage("", "winsim supervise NAME [READY_FD]");
  // -1 tells RunSupervisor that no descriptor was passed.
  int fd = -1;
  if (args.size() == 2) {
    uint32_t n;
    if (!ParseUint32(args[1], n) || n > 1024)
      return Usage("bad descriptor", "winsim supervise NAME [READY_FD]");
    fd = static_cast<int>(n);
  }
  // The supervision runs in a child, so the starter collects this process at once and the
  // supervisor never stays a zombie of it.
  pid_t pid = ::fork();
  if (pid < 0) return kFailed;
  // The parent reports success as soon as the fork has worked, which says nothing about the
  // service itself. Its copy of the descriptor closes when it exits, while the child keeps the
  // inherited one and turns the result of RunSupervisor into its own exit code.
  if (pid > 0) return kOk;
  return RunSupervisor(args[0], fd);
}

}  // namespace winsim::cmd
