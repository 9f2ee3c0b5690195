/*
 * Drives the service manager through its library functions and the winsim sc command, then checks
 * the traces it leaves: configuration in the registry, run-time state in services/<name>.json, and
 * program output and restart decisions in services/<name>.log. A service is created first, given
 * failure actions if the test needs them, and then started. State changes happen in other
 * processes, so tests wait for a state or poll a condition instead of checking once. Services
 * append a line to a file at each start, which lets a test count the starts. The tests of
 * failure-action text and command-line splitting need no sysroot.
 */
#include "winsim/services.h"

#include <dirent.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "winsim/registry.h"

namespace winsim {
namespace {

using namespace std::chrono_literals;
using testing::BinPath;
using testing::Eventually;
using testing::ReadText;
using testing::RunWinsim;
using testing::WriteText;

// Services started by a test are ended with it, whatever state it left them in.
class Services : public testing::SysrootTest {
 protected:
  // Works from the state files, so it has to run before the base class's teardown. A test may stop
  // at a failed assertion with its service still running, and this is what ends it.
  void TearDown() override {
    if (DIR* d = ::opendir(Path("services").c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (!n.ends_with(".json")) continue;
        // Parsing without exceptions turns unreadable text into a value that is not an object,
        // which the check below skips.
        auto doc = nlohmann::json::parse(ReadText(Path("services/" + n)), nullptr, false);
        // The supervisor is signalled before the service, so it has already been killed when its
        // service goes. Ids of 0 or less are skipped because kill gives them another meaning: 0
        // would signal the test's own process group.
        for (const char* k : {"supervisor", "pid"})
          if (doc.is_object() && doc.contains(k) && doc[k].get<int>() > 0)
            ::kill(doc[k].get<int>(), SIGKILL);
      }
      ::closedir(d);
    }
    SysrootTest::TearDown();
  }

  // The test service, writing its pid to pids on every start.
  ServiceConfig testService(const std::string& pids) {
    // Program and argument are quoted separately, so a path with spaces stays one argument. The
    // description is not ASCII, which checks that such text survives the registry. Fields not set
    // here keep their defaults.
    ServiceConfig c;
    c.image_path = "\"" + BinPath("winsim_testsvc") + "\" \"" + pids + "\"";
    c.display_name = "Test Service";
    c.description = "Для тестов";
    return c;
  }

  // Returns only lines that end in a newline, so a pid still being written is not taken for a
  // whole one: 12, newline, 34 gives just 12. It serves any file with one line per start, not only
  // pids.
  std::vector<std::string> pidsIn(const std::string& file) {
    std::vector<std::string> out;
    std::string text = ReadText(file);
    for (size_t p = 0; (p = text.find('\n')) != std::string::npos; text.erase(0, p + 1))
      out.push_back(text.substr(0, p));
    return out;
  }
};

TEST_F(Services, RegistrationIsTheServiceKey) {
  // This service is never started, so no pid file is needed.
  ServiceConfig c = testService("/dev/null");
  c.start = kStartAuto;
  c.error_control = 0;
  ASSERT_TRUE(CreateService("QuiloID", c));
  const std::string key = "SYSTEM\\CurrentControlSet\\Services\\QuiloID";
  EXPECT_EQ(*GetValue(key, "ImagePath"), Value::ExpandSz(c.image_path));
  EXPECT_EQ(*GetValue(key, "DisplayName"), Value::Sz("Test Service"));
  EXPECT_EQ(*GetValue(key, "Description"), Value::Sz("Для тестов"));
  // Neither the type nor the account is set by this test; 16 and LocalSystem are what a service
  // gets by default.
  EXPECT_EQ(*GetValue(key, "Type"), Value::Dword(16));
  EXPECT_EQ(*GetValue(key, "Start"), Value::Dword(2));
  EXPECT_EQ(*GetValue(key, "ErrorControl"), Value::Dword(0));
  EXPECT_EQ(*GetValue(key, "ObjectName"), Value::Sz("LocalSystem"));
  // Service names compare without case, so this is the name already taken.
  EXPECT_EQ(CreateService("quiloid", c).error().code, kErrorServiceExists);

  auto back = QueryServiceConfig("quiloid");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->image_path, c.image_path);
  EXPECT_EQ(back->start, kStartAuto);

  FailureActions fa{86400s,
                    {{FailureAction::Kind::kRestart, 2000ms},
                     {FailureAction::Kind::kRestart, 5000ms},
                     {FailureAction::Kind::kRestart, 30000ms}}};
  ASSERT_TRUE(SetFailureActions("QuiloID", fa));
  // The text holds the reset period in seconds, then kind and delay in milliseconds for each
  // action, all joined by the same slash: 2000ms becomes restart/2000.
  EXPECT_EQ(*GetValue(key, "FailureActions"),
            Value::Sz("reset=86400 actions=restart/2000/restart/5000/restart/30000"));
  EXPECT_EQ(*QueryFailureActions("QuiloID"), fa);

  auto st = QueryServiceStatus("QuiloID");
  ASSERT_TRUE(st);
  // A service that was never started reads as stopped, and a stop sent to it is refused as not
  // active.
  EXPECT_EQ(st->state, ServiceState::kStopped);
  EXPECT_EQ(ControlService("QuiloID", kControlStop).error().code, kErrorServiceNotActive);

  // Everything about a service that is not installed fails the same way.
  EXPECT_EQ(OpenService("Nobody").error().code, kErrorServiceDoesNotExist);
  EXPECT_EQ(QueryServiceStatus("Nobody").error().code, kErrorServiceDoesNotExist);
  EXPECT_EQ(StartService("Nobody").error().code, kErrorServiceDoesNotExist);
  EXPECT_EQ(DeleteService("Nobody").error().code, kErrorServiceDoesNotExist);
  // A backslash would separate registry keys, so the name is refused as invalid instead of being
  // looked up and not found.
  EXPECT_EQ(OpenService("a\\b").error().code, kErrorInvalidParameter);
}

TEST(FailureActionsText, ParsesTheScSpelling) {
  // The input has spaces after the equals signs and an empty quoted kind. It splits into restart
  // after 100, none after 0, and the empty kind after 5, which also means none.
  auto fa = FailureActions::Parse("reset= 60 actions= restart/100/none/0/\"\"/5");
  ASSERT_TRUE(fa) << fa.error().message;
  EXPECT_EQ(fa->reset, 60s);
  ASSERT_EQ(fa->actions.size(), 3u);
  EXPECT_EQ(fa->actions[0], (FailureAction{FailureAction::Kind::kRestart, 100ms}));
  EXPECT_EQ(fa->actions[1].kind, FailureAction::Kind::kNone);
  // Formatting gives one normal spelling: the spaces go and the empty kind is written as none.
  EXPECT_EQ(fa->Format(), "reset=60 actions=restart/100/none/0/none/5");
  // In turn: nothing at all, no actions, no reset, a reset that is no number, a kind without its
  // delay, an unknown kind, and text left over at the end.
  for (const char* bad :
       {"", "reset=1", "actions=restart/1", "reset=x actions=restart/1", "reset=1 actions=restart",
        "reset=1 actions=reboot/1", "reset=1 actions=restart/1 extra"})
    EXPECT_EQ(FailureActions::Parse(bad).error().code, kErrorInvalidParameter) << bad;
}

TEST(CommandLine, SplitsByTheWindowsRules) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"\"C:\\Program Files\\Quilo ID\\quilo.exe\" service",
       {"C:\\Program Files\\Quilo ID\\quilo.exe", "service"}},
      {"C:\\q\\quilo.exe -config \"C:\\a b\\c.json\" service",
       {"C:\\q\\quilo.exe", "-config", "C:\\a b\\c.json", "service"}},
      {"p a\\\\\\\"b \"c\\\\\" d\\e", {"p", "a\\\"b", "c\\", "d\\e"}},
      {"p \"\" \"a \"\"q\"\" b\"", {"p", "", "a \"q\" b"}},
      {"  p\t x  ", {"p", "x"}},
      {"\"C:\\dir\\\" arg", {"C:\\dir\\", "arg"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
}

TEST_F(Services, StartRunsTheServiceAndStopEndsIt) {
  const std::string pids = Path("pids");
  ASSERT_TRUE(CreateService("Test", testService(pids)));
  ASSERT_TRUE(StartService("Test"));
  auto running = WaitServiceState("Test", ServiceState::kRunning, 10s);
  ASSERT_TRUE(running) << running.error().message;
  EXPECT_EQ(running->controls_accepted, kAcceptStop | kAcceptShutdown);
  ASSERT_TRUE(Eventually([&] { return pidsIn(pids).size() == 1; }));
  // The reported pid is the one the service wrote itself, so it names the service's process and
  // not one that stands between it and the manager.
  EXPECT_EQ(std::to_string(running->pid), pidsIn(pids)[0]);
  EXPECT_EQ(StartService("Test").error().code, kErrorServiceAlreadyRunning);

  // The returned status may already say stopped if the service is quick, so the test only requires
  // that it no longer says running.
  auto stopping = ControlService("Test", kControlStop);
  ASSERT_TRUE(stopping) << stopping.error().message;
  EXPECT_NE(stopping->state, ServiceState::kRunning);
  auto stopped = WaitServiceState("Test", ServiceState::kStopped, 10s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->exit_code, 0u);
  // A stopped service has no process, so the pid must be cleared and not left at its last value.
  EXPECT_EQ(stopped->pid, 0u);
  EXPECT_NE(ReadText(Path("services/Test.log")).find("stop requested"), std::string::npos);

  // Started again, it is a new process.
  ASSERT_TRUE(StartService("Test"));
  ASSERT_TRUE(WaitServiceState("Test", ServiceState::kRunning, 10s));
  ASSERT_TRUE(ControlService("Test", kControlStop));
  ASSERT_TRUE(WaitServiceState("Test", ServiceState::kStopped, 10s));
  // The service appends to the file, so the second start adds a line to the first.
  EXPECT_EQ(pidsIn(pids).size(), 2u);
}

TEST_F(Services, AKilledServiceIsRestartedAndAStoppedOneStaysStopped) {
  const std::string pids = Path("pids");
  ASSERT_TRUE(CreateService("Test", testService(pids)));
  ASSERT_TRUE(SetFailureActions(
      "Test",
      {86400s, {{FailureAction::Kind::kRestart, 100ms}, {FailureAction::Kind::kRestart, 200ms}}}));
  // The sc process has exited before the service is killed, so the restart cannot depend on
  // whoever asked for the start.
  auto start = RunWinsim({"sc", "start", "Test"});
  ASSERT_EQ(start.code, 0) << start.err;
  EXPECT_NE(start.out.find("SERVICE_NAME: Test"), std::string::npos) << start.out;
  ASSERT_TRUE(WaitServiceState("Test", ServiceState::kRunning, 10s));
  ASSERT_TRUE(Eventually([&] { return pidsIn(pids).size() == 1; }));

  // Killed: stopped with the crash code, then back after the first action's delay.
  ::kill(std::stoi(pidsIn(pids)[0]), SIGKILL);
  // A second line proves that a new process began, which waiting for the running state alone would
  // not.
  ASSERT_TRUE(Eventually([&] { return pidsIn(pids).size() == 2; }));
  auto back = WaitServiceState("Test", ServiceState::kRunning, 10s);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::to_string(back->pid), pidsIn(pids)[1]);
  // The first failure takes the first action, hence 100 ms and not 200.
  EXPECT_NE(ReadText(Path("services/Test.log")).find("restart in 100 ms (failure 1)"),
            std::string::npos);

  // Stopped by request: it stays stopped past every delay.
  auto stop = RunWinsim({"sc", "stop", "Test"});
  ASSERT_EQ(stop.code, 0) << stop.err;
  ASSERT_TRUE(WaitServiceState("Test", ServiceState::kStopped, 10s));
  std::this_thread::sleep_for(400ms);  // longer than the restart delays: nothing may come back
  EXPECT_EQ(QueryServiceStatus("Test")->state, ServiceState::kStopped);
  // The count catches a restart that came and went between two looks at the state.
  EXPECT_EQ(pidsIn(pids).size(), 2u);
  auto q = RunWinsim({"sc", "query", "Test"});
  EXPECT_NE(q.out.find("STATE              : 1  STOPPED"), std::string::npos) << q.out;
}

TEST_F(Services, ACrashWithoutActionsStaysStoppedWithTheCrashCode) {
  ServiceConfig c;
  // A shell that never reports a status to the manager: it writes to both output streams and
  // fails.
  c.image_path = "/bin/sh -c \"echo out; echo err >&2; exit 3\"";
  ASSERT_TRUE(CreateService("Crash", c));
  ASSERT_TRUE(StartService("Crash"));
  auto st = WaitServiceState("Crash", ServiceState::kStopped, 10s);
  ASSERT_TRUE(st);
  // The status carries the general code for a process that ended unexpectedly; the shell's own 3
  // appears only in the log.
  EXPECT_EQ(st->exit_code, kErrorProcessAborted);
  std::string log = ReadText(Path("services/Crash.log"));
  EXPECT_NE(log.find("out\n"), std::string::npos) << log;
  EXPECT_NE(log.find("err\n"), std::string::npos) << log;
  EXPECT_NE(log.find("exited with status 3; no failure action"), std::string::npos) << log;
}

// The failure count picks the action; a failure after the reset period counts as the first.
TEST_F(Services, FailuresCountUntilTheResetPeriodPasses) {
  struct Case {
    const char* name;
    std::chrono::seconds reset;
    const char* life;  // how long the service runs before it fails
    size_t starts;     // seen before the test ends it
  } cases[] = {
      {"Soon", 86400s, "0", 2},  // the second failure takes the second action: none
      {"Late", 1s, "1.2", 3},    // each failure comes after the period: the first action again
  };
  for (const Case& c : cases) {
    const std::string starts = Path(std::string(c.name) + ".starts");
    ServiceConfig config;
    // Each start appends one line before the sleep, so the number of lines is the number of starts
    // even for a run that fails at once.
    config.image_path =
        std::string("/bin/sh -c \"echo . >> ") + starts + "; sleep " + c.life + "; exit 3\"";
    ASSERT_TRUE(CreateService(c.name, config));
    ASSERT_TRUE(SetFailureActions(
        c.name,
        {c.reset, {{FailureAction::Kind::kRestart, 50ms}, {FailureAction::Kind::kNone, 0ms}}}));
    ASSERT_TRUE(StartService(c.name));
    // At least, not exactly, because Late keeps restarting until teardown kills it. Its third
    // start comes after two runs of 1.2 s and two delays of 50 ms, about 2.5 s, well within the
    // limit.
    ASSERT_TRUE(Eventually([&] { return pidsIn(starts).size() >= c.starts; }, 10s)) << c.name;
    // Only Soon comes to rest, so only there can the final state and an exact count be checked.
    if (c.reset == 86400s) {
      const std::string log = Path(std::string("services/") + c.name + ".log");
      ASSERT_TRUE(Eventually([&] {
        return ReadText(log).find("no failure action") != std::string::npos;
      })) << ReadText(log);
      // The log has the reason just before the state file says stopped.
      EXPECT_TRUE(
          Eventually([&] { return QueryServiceStatus(c.name)->state == ServiceState::kStopped; }));
      EXPECT_EQ(pidsIn(starts).size(), c.starts);
    }
  }
}

TEST_F(Services, StartFailuresAreTheWindowsOnes) {
  ServiceConfig c;
  c.image_path = "\"/nonexistent/program\" service";
  ASSERT_TRUE(CreateService("Missing", c));
  // A program that does not exist fails the start call itself, instead of showing up later as a
  // crash, and leaves the service stopped.
  auto r = StartService("Missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, kErrorFileNotFound);
  EXPECT_EQ(QueryServiceStatus("Missing")->state, ServiceState::kStopped);

  // This program exists, so being disabled is the only reason left to refuse the start.
  c.image_path = "/bin/true";
  c.start = kStartDisabled;
  ASSERT_TRUE(CreateService("Off", c));
  EXPECT_EQ(StartService("Off").error().code, kErrorServiceDisabled);
  auto sc = RunWinsim({"sc", "start", "Off"});
  EXPECT_EQ(sc.code, 1);
  EXPECT_TRUE(sc.err.starts_with("[SC] StartService FAILED 1058:\n\n")) << sc.err;
  // The query fails while opening the service, so the message names OpenService and not the query.
  auto none = RunWinsim({"sc", "query", "Nobody"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err,
            "[SC] OpenService FAILED 1060:\n\nThe specified service does not exist as an installed "
            "service.\n");
}

TEST_F(Services, DeletionWaitsForTheStop) {
  const std::string pids = Path("pids");
  ASSERT_TRUE(CreateService("Test", testService(pids)));
  ASSERT_TRUE(StartService("Test"));
  ASSERT_TRUE(WaitServiceState("Test", ServiceState::kRunning, 10s));
  // Deleting a running service succeeds but only marks it. Until it stops, the name can be opened
  // and controlled, but not started, created or deleted again.
  ASSERT_TRUE(DeleteService("Test"));
  EXPECT_EQ(DeleteService("Test").error().code, kErrorServiceMarkedForDelete);
  EXPECT_EQ(StartService("Test").error().code, kErrorServiceMarkedForDelete);
  EXPECT_EQ(CreateService("Test", testService(pids)).error().code, kErrorServiceMarkedForDelete);
  EXPECT_TRUE(OpenService("Test"));
  ASSERT_TRUE(ControlService("Test", kControlStop));
  // The removal follows the stop in its own time, so the test polls for it.
  ASSERT_TRUE(Eventually([] { return !OpenService("Test"); }));
  EXPECT_EQ(OpenService("Test").error().code, kErrorServiceDoesNotExist);

  // A stopped service goes at once.
  ASSERT_TRUE(CreateService("Test", testService(pids)));
  // Creating the name again worked, so the mark went away with the old service. This one was never
  // started, and the deletion needs no waiting.
  ASSERT_TRUE(DeleteService("Test"));
  EXPECT_FALSE(OpenService("Test"));
}

TEST_F(Services, AStateFileWhoseProcessesAreGoneReadsAsStopped) {
  ServiceConfig c;
  c.image_path = "/bin/true";
  ASSERT_TRUE(CreateService("Gone", c));
  // The child is waited for as well as ended: until then it would remain as a zombie and its id
  // would still count as existing.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  // No service has been started in this test, so the directory for state files may not be there
  // yet.
  std::filesystem::create_directories(Path("services"));
  // A dead process, and a live one that is not the service (an id used again): this test
  // process, which a stop must not signal.
  for (pid_t pid : {dead, ::getpid()}) {
    // The file claims state 4, a process and a supervisor. Neither id belongs to the service, so
    // the claim must give way to stopped with pid 0.
    WriteText(Path("services/Gone.json"), "{\"state\": 4, \"pid\": " + std::to_string(pid) +
                                              ", \"exit_code\": 0, \"controls\": 1, " +
                                              "\"supervisor\": " + std::to_string(pid) + "}");
    auto st = QueryServiceStatus("Gone");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->state, ServiceState::kStopped) << pid;
    EXPECT_EQ(st->pid, 0u);
    EXPECT_EQ(ControlService("Gone", kControlStop).error().code, kErrorServiceNotActive);
  }
  // A state outside the known ones is reported as a damaged file, not read as stopped. The rewrite
  // also takes this test's own pid out of the file, which TearDown would otherwise read and kill.
  WriteText(Path("services/Gone.json"), "{\"state\": 9}");
  EXPECT_EQ(QueryServiceStatus("Gone").error().code, kErrorBadDatabase);
}

}  // namespace
}  // namespace winsim
