// The program's entry points shared by the command families: fatal, usage, selfPath, the
// version text and the command handlers that the dispatcher calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config.h"
#include "platform/services.h"
#include "core/format.h"

namespace quilo::cmd {

// The program's version text, fixed by the build of each program (identity/version.cpp).
extern const char* const kVersion;

using Args = std::vector<std::string>;

// Writes "quilo: " + message + "\n" to standard error and ends the process with code 1.
[[noreturn]] void fatalText(const std::string& message);

template <class... A>
[[noreturn]] void fatal(std::string_view format, const A&... args) {
  fatalText(core::Sprintf(format, args...));
}

// Writes the usage text to standard error and ends the process with code 2.
[[noreturn]] void usage();
const std::string& usageText();

// The running program file with links resolved (unresolved when resolution fails).
std::string selfPath();

// Runs the program on its arguments (without the program name); returns the exit code.
int Main(const Args& args);

// Command families. Those given the configuration path load what they need themselves.
void cmdInit(const std::string& configPath, const Args& args);
void cmdJoin(const std::string& configPath, const Args& args);
void cmdLeave(const std::string& configPath, const Args& args);
void cmdSetup(const std::string& configPath, const Args& args);
int cmdDoctor(const std::string& configPath, const Args& args);
int cmdUpdate(const std::string& configPath, const Args& args);
int cmdService(const std::string& configPath, const Args& args);
void cmdSync(agent::Config& config, const Args& args);
void cmdStatus(agent::Config& config, const Args& args);
void cmdList(agent::Config& config, const Args& args);
void cmdPair(agent::Config& config, const Args& args);
void cmdUnpair(agent::Config& config, const Args& args);
int cmdTest(agent::Config& config, const Args& args);

// The Windows service of the program.
inline constexpr const char* kServiceName = "QuiloID";
// The service's state as the service control manager reports it: its connection and query
// errors unchanged, "служба «Quilo ID» не установлена" when the service cannot be opened.
core::Result<platform::ServiceState> serviceState();
// The same as a flag: the state is running.
core::Result<bool> serviceRunning();

// Names joined with a comma and a blank ("a, b").
std::string joinNames(const std::vector<std::string>& names);

// The current time in Unix seconds.
int64_t unixNow();

// Helpers of the portal commands for setup and doctor: a test whether a user has a phone
// (false for everyone when the configuration does not load), and the account name of the
// process's user (empty when it cannot be had).
std::function<bool(std::string_view)> hasPhone(const std::string& configPath);
std::string currentAccount();

// The status command's line for each user entry of the bundle, in bundle order, rendered on
// up to `workers` tasks; the first failure in bundle order.
core::Result<std::vector<std::string>> statusUserLines(agent::Config& config,
                                                       const agent::PortalState& state, int64_t now,
                                                       unsigned workers);

}  // namespace quilo::cmd
