// The service on the stand-in: installed, started and stopped through its service manager,
// serving real clients over the stand-in's pipe, logging to its event log, removed again;
// and `quilo service run` in a console with a client that is not LocalSystem.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "agent/config.h"
#include "core/files.h"
#include "core/json.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "testing/peer.h"
#include "testing/process.h"
#include "testing/testing.h"
#include "winlogon/client.h"
#include "winlogon/pipe.h"

namespace quilo::cmd {
namespace {

using core::json::Value;
using namespace std::chrono_literals;

// Runs the built program as a service on a simulated Windows and checks it from outside: through
// the registry, the event log, the service manager and the logon pipe. A test writes a
// configuration, installs the service or starts it in a console, and pings the pipe until the
// server listens before it goes on. The programs and the test's own platform calls share one
// temporary system root, so each sees what the other wrote. Stopping is asynchronous, so the tests
// poll for the resulting state with a time limit.
constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\QuiloID";
// The existence of this key is what makes uninstall refuse, so a test can create it bare, without
// values.
constexpr const char* kTileKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential "
    "Providers\\{CA7D0A63-BC86-40ED-82BF-BB2F8AE6422C}";

// The members are built before the constructor body writes the configuration, which needs the
// peer's address. The destructor body runs before they are destroyed, so the system root and the
// peer still exist while a leftover service is being stopped.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() { writeConfig(""); }
  ~ServiceTest() override {  // nothing may outlive the test: stop and remove what is left
    // When the test has removed the service itself, Open fails and there is nothing to do.
    if (auto scm = platform::ServiceManager::Connect())
      if (auto svc = scm->Open("QuiloID")) {
        (void)svc->Control(platform::kControlStop);
        // The limit exceeds the 10 seconds that the service handler may spend waiting for its
        // server. Deletion follows even if the wait runs out.
        waitState(*svc, platform::ServiceState::Stopped, 15s);
        (void)svc->Delete();
      }
  }

  // Replaces the whole file. The extra text is spliced in before the closing brace, so it must be
  // empty or begin with a comma, as in , "timeout_seconds": 120.
  void writeConfig(const std::string& extra) {
    testing::WriteFile(core::ToPath(configPath), "{\"relay_url\": \"" + peer.url() +
                                                     "\", \"server_name\": \"PC1\"" + extra + "}");
  }
  testing::Ran quilo(std::vector<std::string> args) {
    // The option has to precede the command. It also ends up in the registered command line,
    // because the path is not the default one.
    args.insert(args.begin(), {"-config", configPath});
    return testing::RunProgram(testing::BinPath("quilo"), args);
  }
  testing::Ran winsim(const std::vector<std::string>& args) {
    return testing::RunProgram(testing::BinPath("winsim"), args);
  }
  // A failed query counts as "not yet" and is tried again; false means that the limit passed
  // without the wanted state.
  static bool waitState(platform::Service& svc, platform::ServiceState want,
                        core::Clock::duration limit) {
    for (auto giveUp = core::Clock::now() + limit; core::Clock::now() < giveUp;
         std::this_thread::sleep_for(10ms))
      if (auto st = svc.Query(); st && st->State == want) return true;
    return false;
  }
  // The version the service answers on the pipe, once it listens.
  core::Result<std::string> ping() {
    // Only connecting is retried, because the pipe does not exist until the server has opened it.
    // Once connected, the answer or its error is returned as it is.
    for (auto giveUp = core::Clock::now() + 10s;; std::this_thread::sleep_for(20ms)) {
      auto conn = winlogon::Dial(ctx, winlogon::kPipeName);
      if (conn) return winlogon::RequestVersion(ctx, *conn);
      if (core::Clock::now() > giveUp) return core::Fail(conn.error());
    }
  }
  std::vector<Value> events() {
    std::vector<Value> out;
    std::string text = testing::ReadFile(sysroot.path() / "eventlog" / "Application.jsonl");
    // The log holds one JSON object per line, and the newline at the end leaves an empty last
    // piece that must be skipped.
    for (const auto& line : core::Split(text, '\n'))
      if (!line.empty()) out.push_back(core::json::Parse(line).value());
    return out;
  }
  // Type information with ID 1 is how runAsService writes its log lines. The text also pins the
  // version and the pipe name.
  bool loggedStart() {
    for (const Value& e : events())
      if (e["source"] == "QuiloID" && e["type"] == "information" && e["id"] == 1 &&
          e["text"] == "служба Quilo ID 0.3.0 запущена, канал \\\\.\\pipe\\QuiloID-logon")
        return true;
    return false;
  }

  testing::TempDir sysroot, dir;
  // Must come after sysroot, whose path it uses: members are initialised in the order of their
  // declaration.
  testing::ScopedEnv root{"QUILO_SYSROOT", sysroot.path().string()};
  testing::Peer peer{"relay"};
  std::string configPath = dir.Join("config.json");
  core::Context ctx = core::Context::Background();
};

TEST_F(ServiceTest, InstalledServiceServesThePipeUntilUninstalled) {
  auto installed = quilo({"service", "install"});
  ASSERT_EQ(installed.code, 0) << installed.err;
  EXPECT_EQ(installed.out, "Служба «Quilo ID» установлена и запущена.\n");
  auto key = platform::RegistryKey::Open(kServiceKey).value();
  // The configuration path must be part of the registered command, or the service would start with
  // the default configuration.
  EXPECT_EQ(key.GetString("ImagePath").value(),
            platform::CommandLine(testing::BinPath("quilo"), {"-config", configPath, "service"}));
  // These are the values of kRecovery: 86400 seconds is one day, and the delays of 2, 5 and 30
  // seconds are given in milliseconds.
  EXPECT_EQ(key.GetString("FailureActions").value(),
            "reset=86400 actions=restart/2000/restart/5000/restart/30000");
  EXPECT_EQ(key.GetString("ObjectName").value(), "LocalSystem");
  // Start value 2 means that the service starts automatically with the system.
  EXPECT_EQ(key.GetDword("Start").value(), 2u);
  auto source = platform::RegistryKey::Open(
      "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\QuiloID");
  ASSERT_TRUE(source);
  EXPECT_EQ(source->GetString("EventMessageFile").value(),
            "%SystemRoot%\\System32\\EventCreate.exe");
  EXPECT_EQ(source->GetDword("TypesSupported").value(), 7u);

  auto version = ping();
  ASSERT_TRUE(version) << version.error().Message();
  EXPECT_EQ(*version, "0.3.0");
  // No wait is needed here: runService writes this entry before it accepts its first connection,
  // so an answered ping proves that the entry was made.
  EXPECT_TRUE(loggedStart()) << testing::ReadFile(sysroot.path() / "eventlog" /
                                                  "Application.jsonl");

  // The check for an existing service comes before anything is created, so the running one is not
  // disturbed.
  auto twice = quilo({"service", "install"});
  EXPECT_EQ(twice.code, 1);
  EXPECT_EQ(twice.err, "quilo: служба уже установлена\n");

  // Stopped and started again by the service manager, the service answers again.
  ASSERT_EQ(winsim({"sc", "stop", "QuiloID"}).code, 0);
  auto svc = platform::ServiceManager::Connect()->Open("QuiloID").value();
  // The stop command does not guarantee that the service has ended, and the start below needs it
  // stopped.
  ASSERT_TRUE(waitState(svc, platform::ServiceState::Stopped, 10s));
  EXPECT_EQ(svc.Query()->Win32ExitCode, 0u);
  ASSERT_EQ(winsim({"sc", "start", "QuiloID"}).code, 0);
  EXPECT_TRUE(ping());

  // With the logon tile registered the service stays: no logon would be possible without it.
  ASSERT_TRUE(platform::RegistryKey::Create(kTileKey));
  // The tile check comes before the service is touched, so after the refusal the service must
  // still answer.
  auto refused = quilo({"service", "uninstall"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err,
            "quilo: сначала quilo setup --rollback: без службы вход через Quilo ID невозможен\n");
  EXPECT_TRUE(ping());
  ASSERT_TRUE(platform::DeleteRegistryKey(kTileKey));

  auto removed = quilo({"service", "uninstall"});
  ASSERT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "Служба «Quilo ID» удалена.\n");
  // Uninstall asks for a stop and deletes without waiting for the end, so the registration may
  // linger for a while. 500 rounds of 20 ms allow it about 10 seconds.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i, std::this_thread::sleep_for(20ms))
    gone = !platform::RegistryKey::Open(kServiceKey).has_value();
  EXPECT_TRUE(gone);
  EXPECT_FALSE(platform::RegistryKey::Open(
                   "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\QuiloID")
                   .has_value());
  // No retry here: a failure to connect is the wanted result, since the pipe goes away with its
  // server.
  auto after = winlogon::Dial(ctx, winlogon::kPipeName);
  EXPECT_FALSE(after);
}

// A stop while a conversation waits for a phone that never answers: stop pending at once, the
// conversation ends with a denial, and stopped follows well within 10 seconds.
TEST_F(ServiceTest, StopDuringAConversationEndsItInTime) {
  // The 120 second timeout is far above the 10 second limit below, so a denial within that limit
  // comes from the stop and not from the phone wait expiring.
  writeConfig(", \"number_matching\": \"never\", \"timeout_seconds\": 120, \"state_dir\": " +
              core::json::Dump(Value(dir.Join("users"))));
  // The script makes the phone ignore the request. The reply carries the enrollment that is stored
  // as alice's only device below.
  Value link =
      peer.control("POST", "links",
                   Value{{"user", "alice"}, {"host", "PC1"}, {"script", {{"action", "ignore"}}}});
  core::mkdirAll(dir.Join("users")).value();
  testing::WriteFile(core::ToPath(dir.Join("users/alice.json")),
                     core::json::Dump(Value{{"user", "alice"}, {"devices", {link["enrollment"]}}}));
  ASSERT_EQ(quilo({"service", "install"}).code, 0);
  // The logon task dials once without retrying, so the pipe has to be open before it starts.
  ASSERT_TRUE(ping());

  // The logon blocks until its verdict, so it runs beside the stop. Errors are returned as text
  // too and show up in the final comparison.
  auto logon = std::async(std::launch::async, [&] {
    auto conn = winlogon::Dial(ctx, winlogon::kPipeName);
    if (!conn) return std::string("dial: ") + conn.error().Message();
    auto out = winlogon::RunLogon(ctx, *conn, winlogon::Begin{1, "logon", "alice"}, nullptr);
    return out ? out->Result + " " + out->Text : out.error().Message();
  });
  // The first status request for the phone proves that the conversation has reached its wait.
  // Stopping earlier would test an idle service.
  for (auto giveUp = core::Clock::now() + 10s;
       peer.control("GET", "requests?endpoint=login_status")["requests"].empty();) {
    ASSERT_LT(core::Clock::now(), giveUp) << "no phone request";
    std::this_thread::sleep_for(20ms);
  }
  auto svc = platform::ServiceManager::Connect()->Open("QuiloID").value();
  auto stopAsked = core::Clock::now();
  ASSERT_EQ(winsim({"sc", "stop", "QuiloID"}).code, 0);
  auto pending = svc.Query();
  ASSERT_TRUE(pending);
  // Either stop pending or already stopped is right here, depending on how quickly the server
  // ends.
  EXPECT_NE(pending->State, platform::ServiceState::Running);
  ASSERT_TRUE(waitState(svc, platform::ServiceState::Stopped, 10s));
  EXPECT_LT(core::Clock::now() - stopAsked, 10s);
  EXPECT_EQ(svc.Query()->Win32ExitCode, 0u);
  // The bounded wait keeps get from hanging the test if the conversation was not ended.
  ASSERT_EQ(logon.wait_for(5s), std::future_status::ready);
  // This is the result "deny", a blank and the text: the client gets a proper verdict instead of a
  // broken pipe.
  EXPECT_EQ(logon.get(), "deny Вход не подтверждён.");
}

// A client in the administrators' group that is not LocalSystem: only PING is answered.
bool notSystemClient =
    testing::RegisterChild("not-system-client", [](const std::vector<std::string>& a) {
      // The group is changed first, because after giving up user 0 the process could no longer
      // change it. Each exit code from 10 to 14 names the step that failed, and 0 means that
      // everything was as expected.
      if (::setgid(0) != 0 || ::setuid(65534) != 0) return 10;
      auto ctx = core::Context::Background();
      auto ping = winlogon::Dial(ctx, winlogon::kPipeName);
      // On the client's side System describes the process at the other end of the pipe.
      if (!ping || ping->System != true) return 11;  // the server is LocalSystem
      auto version = winlogon::RequestVersion(ctx, *ping);
      if (!version || *version != "0.3.0") return 12;
      auto conn = winlogon::Dial(ctx, winlogon::kPipeName);
      if (!conn) return 13;
      auto out = winlogon::RunLogon(ctx, *conn, winlogon::Begin{1, "logon", a.at(0)}, nullptr);
      // The test passes an exempt account here, so the denial is due to who is asking and not to
      // the account.
      if (!out || out->Result != "deny" || out->Text != "Quilo ID: нет доступа.") return 14;
      return 0;
    });

TEST_F(ServiceTest, ConsoleServiceServesRealClients) {
  // An exempt account needs no phone, so the expected verdict is "password" and no link has to be
  // set up on the peer.
  writeConfig(", \"windows\": {\"exempt\": [\"Administrator\"]}");
  testing::Process run(testing::BinPath("quilo"), {"-config", configPath, "service", "run"});
  ASSERT_TRUE(ping());
  auto conn = winlogon::Dial(ctx, winlogon::kPipeName);
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->System);
  // The exempt list has the bare name while the logon sends it with the computer's name. PC1 is
  // the configured server name, and the two must match.
  auto out =
      winlogon::RunLogon(ctx, *conn, winlogon::Begin{1, "unlock", "PC1\\Administrator"}, nullptr);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->Result, "password");
  EXPECT_EQ(testing::RunChild("not-system-client", {"Administrator"}), 0);

  // Started as an ordinary user, the command must stop at the elevation check, before it tries to
  // open the pipe that the first server holds.
  auto second =
      testing::RunProgram("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                               testing::BinPath("quilo"), "service", "run"});
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.err, "quilo: quilo service run — в консоли администратора\n");
}

}  // namespace
}  // namespace quilo::cmd
