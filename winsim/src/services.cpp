/*
 * Plays the Windows service manager with processes, signals and files. A service's configuration
 * is a set of registry values under its key, and its run state is a JSON file of its own. Starting
 * it spawns a supervisor program and waits for a report on a pipe; stopping it sends SIGTERM to
 * the supervisor or else to the service, whose handler turns the signal into a control byte that
 * Next returns. Queries compare the recorded process ids with /proc, so a crashed service reads as
 * stopped. One lock admits a single start at a time, and another guards changes to the state file;
 * public calls first resolve the name to its stored spelling.
 */
#include "winsim/services.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "json_file.h"
#include "service_state.h"
#include "store.h"
#include "winsim/registry.h"
#include "winsim/sysroot.h"

extern char** environ;

namespace winsim {
namespace internal {

using nlohmann::json;

std::string ServiceKey(std::string_view name) {
  return std::string(kServicesKey) + "\\" + std::string(name);
}
// These paths want the name as ResolveService returns it: file names are case-sensitive, so two
// spellings of one service would otherwise get two state files and two locks.
std::string StatePath(std::string_view name) {
  return SystemPath("services/" + std::string(name) + ".json");
}
std::string StateLockPath(std::string_view name) {
  return SystemPath("services/" + std::string(name) + ".lock");
}
// StartService holds this lock while it waits for the report. It cannot be the state lock, which a
// starting service takes in ReportServiceStatus and would then wait for in vain.
std::string StartLockPath(std::string_view name) {
  return SystemPath("services/" + std::string(name) + ".start.lock");
}
std::string LogPath(std::string_view name) {
  return SystemPath("services/" + std::string(name) + ".log");
}

Result<std::string> ResolveService(std::string_view name, std::string_view op) {
  // The name becomes part of a file path and of a key path. A slash could lead out of the services
  // directory, a backslash would address a subkey, and the ban on a leading dot rules out "." and
  // "..".
  if (name.empty() || name.size() > 256 || name.find_first_of("/\\") != std::string_view::npos ||
      name.front() == '.')
    return Fail(MakeError(kErrorInvalidParameter,
                          std::string(op) + " \"" + std::string(name) + "\"", "bad service name"));
  auto stored = KeyPath(ServiceKey(name));
  if (!stored) {
    // A missing key means the service is not installed; other failures, such as a registry that
    // cannot be decoded, keep their own code.
    if (stored.error().code == kErrorFileNotFound)
      return Fail(kErrorServiceDoesNotExist, std::string(op) + " " + std::string(name));
    return Fail(stored.error());
  }
  // Cuts the last component from the key's created path: registered as Spooler and asked for as
  // SPOOLER, it gives Spooler.
  return stored->substr(stored->rfind('\\') + 1);
}

Result<StateRecord> ReadState(const std::string& name) {
  const std::string file = StatePath(name);
  auto doc = ReadJsonFile(file);
  if (!doc) return Fail(doc.error());
  StateRecord rec;
  if (!*doc) return rec;
  const json& d = **doc;
  // An absent member leaves the default in place. One that is negative, fractional or above
  // 4294967295 makes the whole file bad.
  auto number = [&](const char* key, uint32_t& out) -> bool {
    if (!d.contains(key)) return true;
    if (!d[key].is_number_unsigned() || d[key].get<uint64_t>() > 0xFFFFFFFFull) return false;
    out = d[key].get<uint32_t>();
    return true;
  };
  uint32_t state = 1;
  if (!d.is_object() || !number("state", state) || !number("pid", rec.status.pid) ||
      !number("exit_code", rec.status.exit_code) ||
      !number("controls", rec.status.controls_accepted) || !number("supervisor", rec.supervisor))
    return Fail(BadFile(file, "wants {\"state\": N, \"pid\": P, \"exit_code\": E}"));
  // Tested before the cast, so that a ServiceState made from the file is one of the four states
  // StateName knows.
  if (state < 1 || state > 4) return Fail(BadFile(file, "state must be 1 to 4"));
  rec.status.state = static_cast<ServiceState>(state);
  return rec;
}

// Writes the whole record, so a caller changing one part reads the rest first. The member names
// must match those in ReadState.
Result<void> WriteState(const std::string& name, const StateRecord& rec) {
  json doc = {{"state", static_cast<uint32_t>(rec.status.state)},
              {"pid", rec.status.pid},
              {"exit_code", rec.status.exit_code},
              {"controls", rec.status.controls_accepted},
              {"supervisor", rec.supervisor}};
  return WriteJsonFile(StatePath(name), doc, 0644);
}

namespace {

// The NUL-separated entries of /proc/PID/<what>.
std::vector<std::string> procEntries(uint32_t pid, const char* what) {
  auto text = ReadOptional("/proc/" + std::to_string(pid) + "/" + what);
  std::vector<std::string> out;
  // A process that has ended, or whose entry cannot be read, gives an empty list, which both
  // callers take as "not this service".
  if (!text || !*text) return out;
  size_t start = 0;
  const std::string& t = **text;
  // "a", NUL, "b", NUL gives two entries: the last NUL ends b and starts nothing. An empty
  // argument in the middle keeps its place, which the argv positions below depend on.
  while (start < t.size()) {
    size_t end = t.find('\0', start);
    if (end == std::string::npos) end = t.size();
    out.push_back(t.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

bool IsSupervisorOf(uint32_t pid, std::string_view name) {
  if (!ProcessAlive(pid)) return false;
  auto argv = procEntries(pid, "cmdline");
  // Matches the command line launchSupervisor builds: program, "supervise", name, descriptor.
  // Changing that order there breaks the recognition here.
  return argv.size() >= 3 && argv[1] == "supervise" && EqualFold(argv[2], name);
}

bool IsServiceProcess(uint32_t pid, std::string_view name) {
  if (!ProcessAlive(pid)) return false;
  // /proc shows the environment given at exec, so the variable has to be set by whoever starts the
  // service; setting it later in the process does not show.
  for (const std::string& e : procEntries(pid, "environ"))
    if (e.starts_with(kServiceEnv) && e.size() > kServiceEnv.size() &&
        e[kServiceEnv.size()] == '=' && EqualFold(e.substr(kServiceEnv.size() + 1), name))
      return true;
  return false;
}

bool MarkedForDelete(const std::string& name) {
  auto v = GetValue(ServiceKey(name), "DeleteFlag");
  // A DeleteFlag other than 0 counts as a mark. A missing value, one of another type or a failed
  // read counts as none.
  return v && v->type == ValueType::kDword && v->dword != 0;
}

Result<void> RemoveService(const std::string& name) {
  ::unlink(StatePath(name).c_str());
  // The state file goes before the key. With the key gone first, a new service could be created
  // under the name while the old state was still there. A key that is gone already counts as
  // success.
  auto r = DeleteTree(ServiceKey(name));
  if (!r && r.error().code != kErrorFileNotFound) return r;
  return {};
}

}  // namespace internal

namespace {

using internal::ProcessAlive;
using internal::ReadState;
using internal::ResolveService;
using internal::StateRecord;

std::string servicesDir() { return SystemPath("services"); }

// The state as a query reports it, with the record it came from. A record whose processes no
// longer live is read once more, as the supervisor writes its last state just before it
// ends; still not stopped then, the processes died without a word (killed), which reads as
// stopped with the crash code.
Result<std::pair<ServiceStatus, StateRecord>> currentStatus(const std::string& name) {
  auto rec = ReadState(name);
  if (!rec) return Fail(rec.error());
  // One living process is enough to keep the record: during a restart, for example, there may be a
  // supervisor and no service process.
  auto gone = [&](const StateRecord& r) {
    return r.status.state != ServiceState::kStopped &&
           !internal::IsServiceProcess(r.status.pid, name) &&
           !internal::IsSupervisorOf(r.supervisor, name);
  };
  if (gone(*rec)) {
    auto again = ReadState(name);
    if (!again) return Fail(again.error());
    *rec = *again;
    // The correction is made in memory alone; the state file keeps what was last written.
    if (gone(*rec)) rec->status = ServiceStatus{ServiceState::kStopped, 0, kErrorProcessAborted, 0};
  }
  ServiceStatus s = rec->status;
  // A stopped service reports no pid and no controls whatever the file says, but keeps its exit
  // code. The record beside it still carries the supervisor, which StartService and DeleteService
  // look at.
  if (s.state == ServiceState::kStopped)
    s = ServiceStatus{ServiceState::kStopped, 0, s.exit_code, 0};
  return std::pair{s, *rec};
}

Result<void> checkConfig(std::string_view name, const ServiceConfig& c) {
  if (c.image_path.empty())
    return Fail(MakeError(kErrorInvalidParameter, "CreateService " + std::string(name),
                          "the command line is empty"));
  if (c.start < kStartAuto || c.start > kStartDisabled)
    return Fail(MakeError(kErrorInvalidParameter, "CreateService " + std::string(name),
                          "the start type must be 2, 3 or 4"));
  return {};
}

// The key comes first, as setting a value fails on a missing key and CreateService swaps the
// operation of the front edit. FailureActions and DeleteFlag are not in the list, so a change of
// configuration leaves them as they are.
std::vector<RegistryEdit> configEdits(const std::string& key, const ServiceConfig& c) {
  using Op = RegistryEdit::Op;
  return {
      {Op::kCreateKey, key, {}, {}},
      {Op::kSetValue, key, "ImagePath", Value::ExpandSz(c.image_path)},
      {Op::kSetValue, key, "DisplayName", Value::Sz(c.display_name)},
      {Op::kSetValue, key, "Description", Value::Sz(c.description)},
      {Op::kSetValue, key, "Type", Value::Dword(c.type)},
      {Op::kSetValue, key, "Start", Value::Dword(c.start)},
      {Op::kSetValue, key, "ErrorControl", Value::Dword(c.error_control)},
      {Op::kSetValue, key, "ObjectName", Value::Sz(c.object_name)},
  };
}

// The supervisor program: $QUILO_WINSIM, else winsim beside this program, else on the PATH.
std::optional<std::string> supervisorProgram() {
  auto runnable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  // A variable that is set but names nothing runnable ends the search, so a mistyped override is
  // reported and not covered up by another program. An empty one counts as unset.
  if (const char* v = std::getenv("QUILO_WINSIM"); v && *v) {
    if (runnable(v)) return std::string(v);
    return std::nullopt;
  }
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    // readlink adds no terminating NUL, so the length it returned sets the end of the string.
    // /opt/app/tool then becomes /opt/app.
    std::string dir(self, static_cast<size_t>(n));
    dir.resize(dir.rfind('/'));
    if (runnable(dir + "/winsim")) return dir + "/winsim";
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // An empty PATH entry stands for the current directory.
    std::string candidate = (dir.empty() ? "." : dir) + "/winsim";
    if (runnable(candidate)) return candidate;
  }
  return std::nullopt;
}

// Reads the supervisor's report: a byte 1 when the service runs; a byte 0 and a little-endian
// Win32 error when it could not be started.
Result<void> awaitReady(int fd, const std::string& op) {
  unsigned char buf[5];
  size_t got = 0;
  // One deadline covers the whole report, so bytes that trickle in do not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got < sizeof buf) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(kErrorServiceRequestTimeout, op);
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return Fail(kErrorServiceRequestTimeout, op);
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file: the write ends are closed and no more can come, so the bytes so far are judged
    // below.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    // Success is this one byte; waiting for five would hold up the caller until the pipe closed.
    if (buf[0] == 1) return {};
  }
  if (got == 5 && buf[0] == 0) {
    // The bytes 0, 29, 4, 0, 0 give 29 + 4 * 256 = 1053. The top byte is widened to unsigned
    // first, as shifting an int of 128 or more by 24 would overflow it.
    uint32_t code = buf[1] | (buf[2] << 8) | (buf[3] << 16) | (static_cast<uint32_t>(buf[4]) << 24);
    return Fail(code, op);
  }
  return Fail(MakeError(kErrorServiceRequestTimeout, op, "the supervisor ended without a report"));
}

// Starts `winsim supervise NAME` in a session of its own; it hands the supervision to a child
// of its own and ends, so the supervisor never stays a zombie of this process.
Result<void> launchSupervisor(const std::string& name, const std::string& op) {
  auto program = supervisorProgram();
  if (!program)
    return Fail(MakeError(kErrorFileNotFound, op,
                          "the supervisor program winsim was not found ($QUILO_WINSIM, beside "
                          "this program or on the PATH)"));
  if (auto r = internal::MakeDirs(servicesDir(), 0755); !r) return r;
  // Opened for appending, so the output of earlier runs stays. Close-on-exec keeps this descriptor
  // from the supervisor, which gets the copies made as 1 and 2.
  int log =
      ::open(internal::LogPath(name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) return Fail(internal::ErrnoError(errno, op));
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    ::close(log);
    return Fail(internal::ErrnoError(errno, op));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, log, 1);
  posix_spawn_file_actions_adddup2(&fa, log, 2);
  // Comes after the log has been copied: log may itself be descriptor 3, which this step
  // overwrites.
  posix_spawn_file_actions_adddup2(&fa, ready[1], 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A blocked or ignored signal is inherited through exec. Clearing the mask and the dispositions
  // lets SIGTERM reach the supervisor even when the caller blocks or ignores it.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // argv wants writable char pointers, hence the string variables. "3" tells the supervisor which
  // descriptor to report on and must agree with the one set up above.
  std::string sub = "supervise", fd = "3";
  std::string nameArg = name;
  char* argv[] = {program->data(), sub.data(), nameArg.data(), fd.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program->c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(log);
  ::close(ready[1]);
  // posix_spawn returns the error number itself, so rc is used here and not errno.
  if (rc != 0) {
    ::close(ready[0]);
    return Fail(internal::ErrnoError(rc, op));
  }
  // This process has closed its own copy of the write end by now. Were it still open, a supervisor
  // that died silently would not show as end of file and the wait would run its full 30 seconds.
  auto result = awaitReady(ready[0], op);
  ::close(ready[0]);
  int status = 0;
  // Collects the spawned process, which ends once it has handed over. Its exit status is not used;
  // the outcome comes from the pipe.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

// A supervisor that waits out a restart delay is asked to end (it ends at once), so that a new
// start does not meet a restart of the old one.
void endIdleSupervisor(const std::string& name, const StateRecord& rec) {
  // The recorded id may belong to another process by now, so it is checked before it is signalled.
  if (!internal::IsSupervisorOf(rec.supervisor, name)) return;
  ::kill(static_cast<pid_t>(rec.supervisor), SIGTERM);
  // Waits up to 500 * 10 ms = 5 seconds and then returns either way, without reporting which.
  for (int i = 0; i < 500 && ProcessAlive(rec.supervisor); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// A signal handler gets no context, so the pipe's write end is kept here; -1 means none. It also
// limits the process to one live ServiceControls.
std::atomic<int> controlWriteFd{-1};

// Runs inside a signal handler, so it is limited to an atomic load and a write. The pipe does not
// block: when it is full the byte is dropped and the stops already queued remain.
void onTerm(int) {
  int fd = controlWriteFd.load();
  if (fd >= 0) {
    char b = static_cast<char>(kControlStop);
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
}

}  // namespace

std::string_view StateName(ServiceState state) {
  switch (state) {
    case ServiceState::kStopped:
      return "STOPPED";
    case ServiceState::kStartPending:
      return "START_PENDING";
    case ServiceState::kStopPending:
      return "STOP_PENDING";
    case ServiceState::kRunning:
      return "RUNNING";
  }
  return "UNKNOWN";
}

// A reset of 60 seconds with a restart after 5000 ms and then no action gives "reset=60
// actions=restart/5000/none/0". This is the stored form, so Parse has to be able to read it back.
std::string FailureActions::Format() const {
  std::string out = "reset=" + std::to_string(reset.count()) + " actions=";
  for (size_t i = 0; i < actions.size(); ++i) {
    if (i) out += '/';
    out += actions[i].kind == FailureAction::Kind::kRestart ? "restart" : "none";
    out += '/' + std::to_string(actions[i].delay.count());
  }
  return out;
}

Result<FailureActions> FailureActions::Parse(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Fail(
        MakeError(kErrorInvalidParameter, "failure actions \"" + std::string(text) + "\"", why));
  };
  auto number = [](std::string_view s, uint64_t& out) {
    // Twelve digits at most fit well into 64 bits, so the sum cannot overflow before the range
    // test below.
    if (s.empty() || s.size() > 12) return false;
    out = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<uint64_t>(c - '0');
    }
    return out <= 0xFFFFFFFFull;
  };
  // Words separated by blanks; "reset= 60" (the sc.exe spelling) is read as "reset=60".
  std::vector<std::string> words;
  std::string cur;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      // A blank right after "=" does not end the word, so the digits that follow are joined to
      // "reset=". The same holds for "actions= restart/5000".
      if (!cur.empty() && cur.back() != '=') {
        words.push_back(cur);
        cur.clear();
      }
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) words.push_back(cur);
  FailureActions fa;
  bool sawReset = false, sawActions = false;
  for (const std::string& w : words) {
    // When a word is repeated, the last reset wins, while the actions add up in order.
    if (w.starts_with("reset=")) {
      uint64_t n;
      if (!number(std::string_view(w).substr(6), n)) return bad("reset wants a number of seconds");
      fa.reset = std::chrono::seconds(n);
      sawReset = true;
    } else if (w.starts_with("actions=")) {
      std::string_view list = std::string_view(w).substr(8);
      std::vector<std::string_view> parts;
      size_t start = 0;
      // start may equal the length, so a trailing slash yields an empty last part: "restart/5000/"
      // has three parts and is refused as unpaired. An empty list gives no parts and is accepted
      // as no actions.
      while (start <= list.size() && !list.empty()) {
        size_t slash = list.find('/', start);
        parts.push_back(
            list.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
      }
      if (parts.size() % 2 != 0) return bad("actions want pairs of action/delay");
      for (size_t i = 0; i < parts.size(); i += 2) {
        FailureAction a;
        std::string_view kind = parts[i];
        // An empty action is none as well: "restart/5000//0" is a restart after 5000 ms followed
        // by no action with delay 0.
        if (kind == "restart")
          a.kind = FailureAction::Kind::kRestart;
        else if (kind == "none" || kind == "\"\"" || kind.empty())
          a.kind = FailureAction::Kind::kNone;
        else
          return bad("action \"" + std::string(kind) + "\" (the stand-in knows restart and none)");
        uint64_t ms;
        if (!number(parts[i + 1], ms)) return bad("a delay wants a number of milliseconds");
        a.delay = std::chrono::milliseconds(ms);
        fa.actions.push_back(a);
      }
      sawActions = true;
    } else {
      return bad("unknown word \"" + w + "\"");
    }
  }
  // Neither word has a default; both must be given, though "actions=" may be empty.
  if (!sawReset || !sawActions) return bad("wants reset=SECONDS actions=ACTION/DELAY/...");
  return fa;
}

Result<void> CreateService(std::string_view name, const ServiceConfig& config) {
  const std::string op = "CreateService " + std::string(name);
  auto existing = ResolveService(name, "CreateService");
  // A name that resolves is taken. The mark is told apart because such a service is already on its
  // way out and its name will come free.
  if (existing) {
    if (internal::MarkedForDelete(*existing)) return Fail(kErrorServiceMarkedForDelete, op);
    return Fail(kErrorServiceExists, op);
  }
  // Not installed is the one error that lets the creation go on; a bad name or an unreadable
  // registry ends it here.
  if (existing.error().code != kErrorServiceDoesNotExist) return Fail(existing.error());
  if (auto r = checkConfig(name, config); !r) return r;
  // Created in one step that fails on an existing key, so two creators cannot both succeed.
  auto edits = configEdits(internal::ServiceKey(name), config);
  edits.front().op = RegistryEdit::Op::kCreateNewKey;
  auto r = ApplyEdits(edits);
  // Reached when another process created the key after the lookup above; the caller sees the same
  // error as for a service found there.
  if (!r && r.error().code == kErrorAlreadyExists) return Fail(kErrorServiceExists, op);
  return r;
}

Result<void> OpenService(std::string_view name) {
  auto n = ResolveService(name, "OpenService");
  if (!n) return Fail(n.error());
  return {};
}

Result<ServiceConfig> QueryServiceConfig(std::string_view name) {
  auto n = ResolveService(name, "QueryServiceConfig");
  if (!n) return Fail(n.error());
  auto values = Values(internal::ServiceKey(*n));
  if (!values) return Fail(values.error());
  ServiceConfig c;
  // Cleared so that a missing ObjectName shows as empty and not as the default of ServiceConfig.
  // The other fields keep their defaults when their value is missing.
  c.object_name.clear();
  for (const auto& [vn, v] : *values) {
    auto is = [&](std::string_view want) { return internal::EqualFold(vn, want); };
    // Types are not checked: the field is taken as it is, so a value stored under another type
    // gives an empty text or 0. The command line comes back unexpanded.
    if (is("ImagePath")) c.image_path = v.text;
    if (is("DisplayName")) c.display_name = v.text;
    if (is("Description")) c.description = v.text;
    if (is("ObjectName")) c.object_name = v.text;
    if (is("Type")) c.type = v.dword;
    if (is("Start")) c.start = v.dword;
    if (is("ErrorControl")) c.error_control = v.dword;
  }
  return c;
}

// Writes every value of the configuration, so a caller who wants to change one field starts from
// QueryServiceConfig.
Result<void> ChangeServiceConfig(std::string_view name, const ServiceConfig& config) {
  auto n = ResolveService(name, "ChangeServiceConfig");
  if (!n) return Fail(n.error());
  if (auto r = checkConfig(*n, config); !r) return r;
  return ApplyEdits(configEdits(internal::ServiceKey(*n), config));
}

Result<void> SetFailureActions(std::string_view name, const FailureActions& actions) {
  auto n = ResolveService(name, "ChangeServiceConfig2");
  if (!n) return Fail(n.error());
  std::string key = internal::ServiceKey(*n);
  // Without actions the value is removed, and the reset period goes with it; QueryFailureActions
  // then returns the defaults. Removing a value that is not there is a success.
  if (actions.actions.empty()) {
    auto r = DeleteValue(key, "FailureActions");
    if (!r && r.error().code != kErrorFileNotFound) return r;
    return {};
  }
  return SetValue(key, "FailureActions", Value::Sz(actions.Format()));
}

Result<FailureActions> QueryFailureActions(std::string_view name) {
  auto n = ResolveService(name, "QueryServiceConfig2");
  if (!n) return Fail(n.error());
  auto v = GetValue(internal::ServiceKey(*n), "FailureActions");
  if (!v) {
    if (v.error().code == kErrorFileNotFound) return FailureActions{};
    return Fail(v.error());
  }
  auto fa = FailureActions::Parse(v->text);
  // Parse reports a bad parameter, but here the text came from the registry, so the error becomes
  // one of a bad database.
  if (!fa)
    return Fail(MakeError(kErrorBadDatabase, "QueryServiceConfig2 " + *n, fa.error().message));
  return fa;
}

Result<ServiceStatus> QueryServiceStatus(std::string_view name) {
  auto n = ResolveService(name, "QueryServiceStatus");
  if (!n) return Fail(n.error());
  auto cur = currentStatus(*n);
  if (!cur) return Fail(cur.error());
  return cur->first;
}

Result<void> StartService(std::string_view name) {
  auto n = ResolveService(name, "StartService");
  if (!n) return Fail(n.error());
  const std::string op = "StartService " + *n;
  auto config = QueryServiceConfig(*n);
  if (!config) return Fail(config.error());
  if (config->start == kStartDisabled) return Fail(kErrorServiceDisabled, op);
  if (internal::MarkedForDelete(*n)) return Fail(kErrorServiceMarkedForDelete, op);
  if (auto r = internal::MakeDirs(servicesDir(), 0755); !r) return r;
  // One start at a time; the supervisor itself takes only the state lock.
  auto lock = internal::FileLock::Acquire(internal::StartLockPath(*n));
  if (!lock) return Fail(lock.error());
  // Read under the start lock, so that of two callers the second sees what the first one started.
  // The lock is held until this function returns, which covers the launch and the report.
  auto cur = currentStatus(*n);
  if (!cur) return Fail(cur.error());
  // Pending states are refused too, not just a running service.
  if (cur->first.state != ServiceState::kStopped) return Fail(kErrorServiceAlreadyRunning, op);
  // Stopped can still mean a living supervisor that waits to restart the service; it has to go
  // before a second one is launched.
  endIdleSupervisor(*n, cur->second);
  return launchSupervisor(*n, op);
}

Result<ServiceStatus> ControlService(std::string_view name, uint32_t control) {
  auto n = ResolveService(name, "ControlService");
  if (!n) return Fail(n.error());
  const std::string op = "ControlService " + *n;
  if (control != kControlStop && control != kControlInterrogate)
    return Fail(MakeError(kErrorInvalidParameter, op, "control " + std::to_string(control)));
  auto cur = currentStatus(*n);
  if (!cur) return Fail(cur.error());
  const ServiceStatus s = cur->first;
  const StateRecord* rec = &cur->second;
  if (s.state == ServiceState::kStopped) return Fail(kErrorServiceNotActive, op);
  // Answered from the state file and /proc; the service itself is not asked.
  if (control == kControlInterrogate) return s;
  // A service that is still starting, is stopping already or has not announced that it takes a
  // stop gets no signal.
  if (s.state != ServiceState::kRunning || !(s.controls_accepted & kAcceptStop))
    return Fail(kErrorServiceCannotAcceptControl, op);
  // The supervisor passes the request on; without one the service gets it directly.
  uint32_t target = internal::IsSupervisorOf(rec->supervisor, *n) ? rec->supervisor : s.pid;
  if (::kill(static_cast<pid_t>(target), SIGTERM) != 0)
    return Fail(internal::ErrnoError(errno, op));
  // The status once the request is taken (stop pending), as Windows returns it.
  for (int i = 0; i < 200; ++i) {
    // Asks again each round, as the new state is written by another process. Leaving Running in
    // any direction ends the wait.
    auto now = QueryServiceStatus(*n);
    // Marked for deletion, it may be gone already.
    if (!now && now.error().code == kErrorServiceDoesNotExist) return ServiceStatus{};
    if (!now) return now;
    if (now->state != ServiceState::kRunning) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // After 200 * 10 ms = 2 seconds the current status is returned whatever it is. A service that is
  // still running is no error here; WaitServiceState is the call for a definite state.
  return QueryServiceStatus(*n);
}

Result<void> DeleteService(std::string_view name) {
  auto n = ResolveService(name, "DeleteService");
  if (!n) return Fail(n.error());
  const std::string op = "DeleteService " + *n;
  if (internal::MarkedForDelete(*n)) return Fail(kErrorServiceMarkedForDelete, op);
  if (auto r = internal::MakeDirs(servicesDir(), 0755); !r) return r;
  // Under the state lock, so that a supervisor that ends now sees the mark or finds the key
  // gone.
  auto lock = internal::FileLock::Acquire(internal::StateLockPath(*n));
  if (!lock) return Fail(lock.error());
  auto cur = currentStatus(*n);
  if (!cur) return Fail(cur.error());
  // Without a living process the service is removed at once. A stopped one whose supervisor waits
  // to restart it still counts as alive and is marked.
  if (cur->first.state == ServiceState::kStopped &&
      !internal::IsSupervisorOf(cur->second.supervisor, *n))
    return internal::RemoveService(*n);
  // The key stays for now. From here on StartService, CreateService and a second DeleteService
  // answer that the service is marked.
  return SetValue(internal::ServiceKey(*n), "DeleteFlag", Value::Dword(1));
}

Result<ServiceStatus> WaitServiceState(std::string_view name, ServiceState state,
                                       std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto s = QueryServiceStatus(name);
    // An error ends the wait at once, for example when the service is removed meanwhile. The state
    // is tested before the clock, so a timeout of 0 still gets one look.
    if (!s || s->state == state) return s;
    if (std::chrono::steady_clock::now() >= end)
      return Fail(MakeError(kErrorTimeout, "WaitServiceState " + std::string(name),
                            "the service is " + std::string(StateName(s->state))));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The name the environment carries when this process was started as a service, and empty
// otherwise. The copy into a string gives getenv the terminating NUL it needs.
std::string StartedServiceName() {
  const char* v = std::getenv(std::string(kServiceEnv).c_str());
  return v ? std::string(v) : std::string();
}

Result<void> ReportServiceStatus(std::string_view name, const ServiceStatus& status) {
  auto n = ResolveService(name, "SetServiceStatus");
  if (!n) return Fail(n.error());
  if (auto r = internal::MakeDirs(servicesDir(), 0755); !r) return r;
  auto lock = internal::FileLock::Acquire(internal::StateLockPath(*n));
  if (!lock) return Fail(lock.error());
  // The file is replaced as a whole, so the record is read first to keep the supervisor's id;
  // without it queries and stops would no longer find the supervisor.
  auto rec = ReadState(*n);
  if (!rec) return Fail(rec.error());
  rec->status = status;
  // The id is that of the calling process, whatever status holds, so the service has to make this
  // call itself and not through a helper process.
  rec->status.pid = status.state == ServiceState::kStopped ? 0 : static_cast<uint32_t>(::getpid());
  return internal::WriteState(*n, *rec);
}

Result<ServiceControls> ServiceControls::Install() {
  int fds[2];
  // Both ends are non-blocking: the handler must not hang on a full pipe, and Next reads first and
  // polls when nothing is there.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
    return Fail(internal::ErrnoError(errno, "service controls"));
  int expected = -1;
  // Claims the single slot before the handler is installed, so a second Install fails without
  // touching the first, and the handler finds its pipe from the first signal on.
  if (!controlWriteFd.compare_exchange_strong(expected, fds[1])) {
    ::close(fds[0]);
    ::close(fds[1]);
    return Fail(MakeError(kErrorAlreadyExists, "service controls", "installed already"));
  }
  struct sigaction sa {};
  sa.sa_handler = onTerm;
  sigemptyset(&sa.sa_mask);
  // Restarts many interrupted system calls in the service's own code. poll is not among them and
  // returns early, which Next allows for.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ServiceControls c;
  c.read_fd_ = fds[0];
  c.write_fd_ = fds[1];
  return c;
}

ServiceControls::~ServiceControls() {
  // An object that was moved from holds no pipe and must leave the handler of its successor alone.
  if (write_fd_ < 0) return;
  struct sigaction sa {};
  // The handler goes first, then the shared descriptor, then the pipe. Closing first could let a
  // late signal write into a descriptor that had been reused. From here on SIGTERM ends the
  // process again.
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  controlWriteFd.store(-1);
  ::close(write_fd_);
  ::close(read_fd_);
}

ServiceControls::ServiceControls(ServiceControls&& o) noexcept
    : read_fd_(o.read_fd_), write_fd_(o.write_fd_) {
  // Ownership moves with the descriptors; the emptied source then does nothing in its destructor.
  o.read_fd_ = o.write_fd_ = -1;
}

ServiceControls& ServiceControls::operator=(ServiceControls&& o) noexcept {
  // Without this test an assignment to itself would close the pipe it is about to keep.
  if (this != &o) {
    this->~ServiceControls();
    read_fd_ = o.read_fd_;
    write_fd_ = o.write_fd_;
    o.read_fd_ = o.write_fd_ = -1;
  }
  return *this;
}

// Returns the next queued control. A negative timeout waits without end.
Result<uint32_t> ServiceControls::Next(std::chrono::milliseconds timeout) {
  if (read_fd_ < 0) return Fail(kErrorInvalidHandle, "service controls");
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    char b;
    // Reading comes before the clock, so a control that is already queued is returned even with a
    // timeout of 0.
    ssize_t n = ::read(read_fd_, &b, 1);
    // Through unsigned char, so that a code above 127 does not turn into a huge number where char
    // is signed.
    if (n == 1) return static_cast<uint32_t>(static_cast<unsigned char>(b));
    int wait = -1;
    if (timeout.count() >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Fail(kErrorWaitTimeout, "service controls");
      wait = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    }
    pollfd p{read_fd_, POLLIN, 0};
    // Both readiness and an interruption by a signal lead back to the read. The time left is
    // worked out anew each round, so interruptions do not lengthen the wait.
    if (::poll(&p, 1, wait) == 0) return Fail(kErrorWaitTimeout, "service controls");
  }
}

}  // namespace winsim
