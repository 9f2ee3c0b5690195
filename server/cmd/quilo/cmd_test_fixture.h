// Support for tests that run the real quilo program: a sandboxed installation (program data
// folder, stand-in system root, no configuration variables from outside) and runs of the
// program, also as an ordinary user (Linux: uid 65534 through setpriv).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "agent/config.h"
#include "core/files.h"
#include "platform/env.h"
#include "platform/services.h"
#include "quilo/program.h"
#include "testing/testing.h"
#include "winlogon/module_os.h"
#include "winlogon/registry_setup.h"

namespace quilo::cmd {

class CommandTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::ScopedEnv programData{"ProgramData", std::nullopt};
  testing::ScopedEnv sysroot{"QUILO_SYSROOT", dir.Join("sys")};
  testing::ScopedEnv config{"QUILO_CONFIG", std::nullopt};
  testing::ScopedEnv legacyConfig{"BELVORIN_CONFIG", std::nullopt};
  testing::ScopedEnv joinToken{"QUILO_JOIN_TOKEN", std::nullopt};
  testing::ScopedEnv legacyJoinToken{"BELVORIN_JOIN_TOKEN", std::nullopt};
  // The installation's locations as the program computes them (no ProgramData variable: the
  // folder under the system root).
  agent::Locations where = agent::Locations::Under(dir.Join("sys/ProgramData"));
  std::string configPath = dir.Join("config.json");

  testing::Ran quilo(const Args& args) {
    return testing::RunProgram(testing::BinPath("quilo"), args);
  }
  // The program run by an unprivileged user.
  testing::Ran quiloAsUser(const Args& args) {
    Args all = {"--reuid=65534", "--regid=65534", "--clear-groups", testing::BinPath("quilo")};
    all.insert(all.end(), args.begin(), args.end());
    return testing::RunProgram("/usr/bin/setpriv", all);
  }
  // The same with -config configPath in front.
  testing::Ran quiloWithConfig(Args args) {
    args.insert(args.begin(), {"-config", configPath});
    return quilo(args);
  }

  void writeConfig(std::string_view text) { testing::WriteFile(core::ToPath(configPath), text); }
  agent::Config loadConfig() { return agent::LoadConfig(configPath, where).value(); }

  // The logon module registered as its installation registers it.
  void registerModule(const std::string& path) {
    ASSERT_TRUE(winlogon::setDefault(winlogon::kModuleKey, path));
  }
  // The built module of this platform (QuiloCredProv.dll or QuiloCredProv.so).
  std::string builtModule() {
    return platform::LookupEnv("QUILO_BIN_DIR").value_or(".") + "/QuiloCredProv." +
           (std::string(winlogon::moduleFormat()) == "PE" ? "dll" : "so");
  }
  // The service registered with the service manager but not started.
  void installStoppedService() {
    auto scm = platform::ServiceManager::Connect();
    ASSERT_TRUE(scm) << scm.error().Message();
    platform::ServiceConfig c;
    c.BinaryPath = testing::BinPath("quilo") + " service";
    c.DisplayName = "Quilo ID";
    auto svc = scm->Create(kServiceName, c);
    ASSERT_TRUE(svc) << svc.error().Message();
  }
  // A service that reports running and serves no pipe (the service manager's test service)
  // registered as the product's, started, and running.
  void startMuteService() {
    auto scm = platform::ServiceManager::Connect();
    ASSERT_TRUE(scm) << scm.error().Message();
    platform::ServiceConfig c;
    c.BinaryPath =
        testing::BinPath("platform_testsvc") + " " + kServiceName + " " + dir.Join("testsvc.log");
    auto svc = scm->Create(kServiceName, c);
    ASSERT_TRUE(svc) << svc.error().Message();
    ASSERT_TRUE(svc->Start());
    ASSERT_TRUE(waitForService(*svc, platform::ServiceState::Running));
  }
  static bool waitForService(platform::Service& svc, platform::ServiceState want) {
    using namespace std::chrono_literals;
    for (auto giveUp = core::Clock::now() + 15s; core::Clock::now() < giveUp;
         std::this_thread::sleep_for(10ms))
      if (auto st = svc.Query(); st && st->State == want) return true;
    return false;
  }
  // Stops and removes the service if one is installed: nothing may outlive a test.
  void removeService() {
    auto scm = platform::ServiceManager::Connect();
    if (!scm) return;
    auto svc = scm->Open(kServiceName);
    if (!svc) return;
    (void)svc->Control(platform::kControlStop);
    waitForService(*svc, platform::ServiceState::Stopped);
    (void)svc->Delete();
  }
};

}  // namespace quilo::cmd
