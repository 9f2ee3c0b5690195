#include <filesystem>
#include <iostream>

#include "agent/config.h"
#include "core/files.h"
#include "core/flags.h"
#include "legacy/legacy.h"
#include "platform/os.h"
#include "quilo/program.h"

namespace quilo::cmd {

std::string selfPath() {
  auto p = platform::SelfPath();
  if (!p) fatal("путь к quilo: %v", p.error());
  return *p;
}

namespace {

// The default of -config: QUILO_CONFIG (or the legacy variable when it is not defined at
// all), else the default configuration path under its legacy rule.
std::string defaultConfigPath(const agent::Locations& where) {
  std::string fromEnv = legacy::Getenv("QUILO_CONFIG");
  if (!fromEnv.empty()) return fromEnv;
  return legacy::Path(where.defaultConfigPath);
}

agent::Config loadOrFatal(const std::string& path) {
  auto c = agent::LoadConfig(path);
  if (!c) fatal("%v\nСоздайте конфиг: quilo init -relay https://…", c.error());
  return std::move(*c);
}

}  // namespace

int Main(const Args& args) {
  const agent::Locations& where = agent::Locations::Default();
  if (platform::IsElevated()) (void)agent::SecureDataDir(where);  // commands meet failures

  core::FlagSet global("quilo");
  std::string configPath;
  global.StringVar(configPath, "config", defaultConfigPath(where), "путь к config.json");
  if (auto r = global.Parse(args); !r) {
    if (!core::Is(r.error(), core::ErrHelp)) std::cerr << r.error().Message() << "\n";
    usage();
  }
  const Args& rest = global.Args();
  if (rest.empty()) usage();
  const std::string& word = rest[0];
  const Args cmdArgs(rest.begin() + 1, rest.end());

  if (word == "auth") {
    std::cerr << "quilo auth — для PAM на Linux; на Windows вход проверяет служба «Quilo ID»\n";
    return 2;
  }
  if (word == "init") return cmdInit(configPath, cmdArgs), 0;
  if (word == "join") return cmdJoin(configPath, cmdArgs), 0;
  if (word == "leave") return cmdLeave(configPath, cmdArgs), 0;
  if (word == "setup") return cmdSetup(configPath, cmdArgs), 0;
  if (word == "doctor") return cmdDoctor(configPath, cmdArgs);
  if (word == "update") return cmdUpdate(configPath, cmdArgs);
  if (word == "service") return cmdService(configPath, cmdArgs);
  if (word == "version") {
    std::cout << "quilo " << kVersion << "\n";
    return 0;
  }

  agent::Config config = loadOrFatal(configPath);
  if (config.Portal && (word == "pair" || word == "invite"))
    fatal(
        "сервер подключён к порталу %s: телефоны привязывают по приглашению из портала, ручные "
        "привязки на сервере не действуют",
        config.Portal->URL);
  if (word == "sync") return cmdSync(config, cmdArgs), 0;
  if (word == "status") return cmdStatus(config, cmdArgs), 0;
  if (word == "list") return cmdList(config, cmdArgs), 0;
  if (word == "pair") return cmdPair(config, cmdArgs), 0;
  if (word == "unpair") return cmdUnpair(config, cmdArgs), 0;
  if (word == "test") return cmdTest(config, cmdArgs);
  if (word == "invite") fatal("на Windows телефон привязывают в портале или командой quilo pair <user>");
  usage();
}

}  // namespace quilo::cmd
