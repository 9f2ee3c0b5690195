// The commands of a machine without a portal that set it up and manage its phones: init
// writes a configuration pointing at a relay, pair pairs a phone with a user, list shows the
// paired phones, unpair removes them.
#include <chrono>
#include <iostream>

#include "agent/pairing.h"
#include "agent/relay.h"
#include "core/flags.h"
#include "core/strings.h"
#include "platform/console.h"
#include "platform/interrupt.h"
#include "protocol/localtime.h"
#include "protocol/transport.h"
#include "quilo/program.h"

namespace quilo::cmd {
namespace {

using namespace std::chrono_literals;

constexpr auto kUnpairDeadline = 10s;  // per link deletion on the relay

// The operator's answer to a yes/no question on standard input: yes only for y, yes, д, да
// (any letter case, white space around ignored); an empty line or the end of input is no.
bool askOperator(const std::string& question) {
  std::cout << core::Sprintf("%s [y/N] ", question) << std::flush;
  std::string answer = core::ToLower(core::TrimSpace(platform::ReadLine()));
  return answer == "y" || answer == "yes" || answer == "д" || answer == "да";
}

// "YYYY-MM-DD HH:MM" in local time, "?" when the time cannot be converted.
std::string localMinute(int64_t t) {
  std::string shown = protocol::localDateTime(t);
  return shown.empty() ? "?" : shown;
}

}  // namespace

void cmdInit(const std::string& configPath, const Args& args) {
  core::FlagSet flags("init");
  std::string& relay = flags.String("relay", "", "URL relay-сервера");
  std::string& token = flags.String("token", "", "relay token (если relay запущен с -admin-token)");
  std::string& name = flags.String("name", "", "имя сервера в приложении (по умолчанию hostname)");
  int64_t& timeout = flags.Int("timeout", 60, "сколько секунд ждать ответа с телефона");
  bool& insecure = flags.Bool("insecure", false, "больше нет: открытый http запрещён");
  flags.ParseOrExit(args);
  if (insecure)
    fatal("-insecure больше нет: relay — только по https:// (http — только для localhost)");
  if (relay.empty()) fatal("укажите -relay");
  if (auto ok = protocol::CheckSecureURL(relay); !ok) fatal("-relay: %v", ok.error());

  // A fresh configuration: nothing of an earlier file (a portal section included) is kept.
  agent::Config cfg;
  cfg.RelayURL = std::string(core::TrimRight(relay, '/'));
  cfg.RelayToken = token;
  cfg.ServerName = name;
  cfg.TimeoutSeconds = timeout;
  if (auto saved = agent::SaveConfig(configPath, cfg); !saved) fatal("%v", saved.error());
  std::cout << "Конфиг сохранён: " << configPath << "\n";
}

void cmdPair(agent::Config& config, const Args& args) {
  core::FlagSet flags("pair");
  bool& yes = flags.Bool("yes", false,
                         "не спрашивать подтверждение (только с QR: ключи там проверяются "
                         "криптографически)");
  bool& manual =
      flags.Bool("manual", false, "ручной ввод кода в приложении вместо QR (без аварийного входа)");
  flags.ParseOrExit(args);
  if (flags.NArg() != 1) fatal("использование: quilo pair [-manual] <user>");
  if (yes && manual)
    fatal("-yes нельзя с -manual: при ручном вводе подмену ключа ловит только сверка кода");
  const std::string user = flags.Arg(0);

  agent::ConfirmFunc confirm = askOperator;
  if (yes) confirm = [](const std::string&) { return true; };
  // Ctrl+C ends the wait; the pending pairing then expires on the relay. The interrupt's
  // watcher ends with its scope, before fatal exits the process.
  auto e = [&] {
    platform::InterruptContext interrupt(core::Context::Background());
    agent::Client client = agent::NewClient(config.RelayURL);
    return agent::Pair(interrupt.Context(), config, client, user, std::cout, manual, confirm);
  }();
  if (!e) fatal("%v", e.error());
  std::cout << core::Sprintf("Готово: «%s» привязан к пользователю %s (link %s).\n",
                             agent::shownText(e->DeviceName), user, agent::shownText(e->LinkID));
}

void cmdList(agent::Config& config, const Args& args) {
  Args users = args;
  if (users.empty()) {
    auto all = config.Users();
    if (!all) fatal("%v", all.error());
    users = std::move(*all);
  }
  for (const auto& user : users) {
    auto file = config.LoadUser(user);
    if (!file) fatal("%v", file.error());
    std::cout << core::Sprintf("%s:\n", user);
    if (file->Devices.empty()) std::cout << "  (нет телефонов)\n";
    for (const auto& d : file->Devices)
      std::cout << core::Sprintf("  %s  %-24s  с %s%s\n", agent::shownText(d.LinkID),
                                 agent::shownText(d.DeviceName), localMinute(d.PairedAt),
                                 d.OfflineSecret.empty() ? "" : "  офлайн");
  }
}

void cmdUnpair(agent::Config& config, const Args& args) {
  if (args.size() != 2) fatal("использование: quilo unpair <user> <link-id|all>");
  const std::string& which = args[1];
  auto file = config.LoadUser(args[0]);
  if (!file) fatal("%v", file.error());
  agent::Client client = agent::NewClient(config.RelayURL);
  std::vector<agent::Enrollment> kept;
  int removed = 0;
  for (auto& d : file->Devices) {
    if (which != "all" && which != d.LinkID) {
      kept.push_back(std::move(d));
      continue;
    }
    ++removed;
    auto ctx = core::Context::Background().WithTimeout(kUnpairDeadline);
    if (auto r = client.DeleteLink(ctx, d.LinkID, d.LinkToken); !r)
      std::cerr << core::Sprintf("предупреждение: relay: %v\n", r.error()) << std::flush;
  }
  file->Devices = std::move(kept);
  if (auto saved = config.SaveUser(*file); !saved) fatal("%v", saved.error());
  std::cout << core::Sprintf("Отвязано телефонов: %d\n", removed);
}

}  // namespace quilo::cmd
