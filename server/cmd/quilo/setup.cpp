// The setup command: switches the logon integration on with the administrator's choices, or
// back off (--rollback). Every check that can refuse runs before anything is written, in this
// order: elevation, configuration, settings, service running, pipe answering, a way back in.
#include <chrono>
#include <iostream>

#include "agent/bundle.h"
#include "core/context.h"
#include "core/flags.h"
#include "core/strings.h"
#include "platform/os.h"
#include "quilo/program.h"
#include "winlogon/pipe.h"
#include "winlogon/probe.h"
#include "winlogon/registry_setup.h"

namespace quilo::cmd {
namespace {

// A ping that exceeds this limit refuses the setup; the sync limit below only bounds a last step
// whose result is ignored.
constexpr std::chrono::seconds kPingLimit{10};
constexpr std::chrono::seconds kSyncAfterSetup{5};

// "a , ,b " → {"a", "b"}; "" → {}.
std::vector<std::string> exemptList(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& part : core::Split(text, ','))
    if (auto t = core::TrimSpace(part); !t.empty()) out.emplace_back(t);
  return out;
}

// What the service manager's answer says when the service is installed but not running.
std::string stateText(platform::ServiceState s) {
  // Running is not expected here: cmdSetup asks for a text only after ruling it out. The remaining
  // states all read as stopped.
  switch (s) {
    case platform::ServiceState::StartPending:
      return "запускается";
    case platform::ServiceState::StopPending:
      return "останавливается";
    default:
      return "остановлена";
  }
}

// Works from the registry alone. One switch, tile or filter, is enough to have something to undo,
// so a half-applied setup can be rolled back too. The closing quilo-setup line tells changed from
// unchanged; a dry run prints neither.
void rollback(bool dryRun) {
  winlogon::SetupState s = winlogon::ReadSetup();
  if (!s.TileOn && !s.FilterOn) {
    std::cout << "Quilo ID на экране входа не включён — откатывать нечего.\n"
                 "quilo-setup: unchanged\n";
    return;
  }
  if (dryRun) {
    std::cout << "Будут сняты плитка Quilo ID и фильтр. Это --dry-run: ничего не изменено.\n";
    return;
  }
  // fatal ends the process, so the mode "none" is recorded only once the switches are really off.
  if (auto r = winlogon::Disable(); !r) fatal("%v", r.error());
  (void)agent::SetAppliedMode("none");
  std::cout << "Готово: вход в Windows как до setup (плитка Quilo ID и фильтр сняты).\n"
               "quilo-setup: changed\n";
}

}  // namespace

// Merges the flags into the loaded configuration in memory, runs the checks on the merged result
// and writes only at the end. Each fatal ends the process, so code after a check may rely on it
// having passed.
void cmdSetup(const std::string& configPath, const Args& args) {
  core::FlagSet flags("setup");
  // The references below hold the defaults until ParseOrExit fills them in, so they must not be
  // read before it.
  std::string& scope =
      flags.String("scope", "", "all — консоль, RDP и разблокировка; remote — только RDP");
  std::string& exempt = flags.String(
      "exempt", "",
      "учётные записи без телефона через запятую (запасной администратор); \"\" — очистить");
  bool& filter = flags.Bool("filter", true, "оставить на экране входа только плитку Quilo ID");
  bool& bypass = flags.Bool("safe-mode-bypass", true,
                            "в безопасном режиме — обычный вход по паролю (аварийный путь)");
  bool& doRollback = flags.Bool("rollback", false, "вернуть вход Windows как было");
  bool& dryRun = flags.Bool("dry-run", false, "показать изменения, ничего не меняя");
  flags.ParseOrExit(args);
  // A word without hyphens (setup remote) would otherwise be dropped and the defaults applied.
  if (flags.NArg() > 0)
    fatal("setup: лишний аргумент %q — параметры пишутся с дефисами, например --scope remote",
          flags.Arg(0));
  if (!platform::IsElevated()) fatal("setup нужно запускать %s", "в консоли администратора");
  // Leaves before the configuration is loaded, so the way back works with a missing or broken file
  // and a dead service. Other options, --scope for one, are then ignored.
  if (doRollback) return rollback(dryRun);

  auto loaded = agent::LoadConfig(configPath);
  if (!loaded)
    fatal("%v\nСначала: quilo join https://портал --token … (или quilo init -relay …)",
          loaded.error());
  agent::Config& config = *loaded;
  agent::WindowsConfig w = config.Windows.value_or(agent::WindowsConfig{});
  // IsSet tells an omitted flag from an empty one. With "exempt": ["backup"] in the file, a plain
  // setup keeps backup, while --exempt "" clears the list.
  if (flags.IsSet("scope")) w.Scope = scope;
  if (flags.IsSet("exempt")) w.Exempt = exemptList(exempt);
  // Stored back before the checks, because WindowsScope and WindowsExempt below read config and
  // must see the merged settings.
  config.Windows = w;
  if (auto r = w.Validate(); !r) fatal("%v", r.error());
  const std::string effectiveScope = config.WindowsScope();

  // For information only: a portal state that cannot be loaded, or is absent, does not stop the
  // setup.
  if (config.Portal) {
    auto st = agent::LoadPortalState(config, unixNow());
    if (st && *st) {
      const agent::AgentBundle& b = (*st)->Bundle;
      if (!b.LoginMode.empty() && b.LoginMode != "password+phone")
        std::cout << core::Sprintf(
            "Режим группы «%s» — %s; на Windows вход всегда «пароль + телефон».\n", b.GroupName,
            b.LoginMode);
    }
  }

  auto state = serviceState();
  // The message carries either the state, for a service that is installed, or the error of the
  // query, for instance that it is not installed.
  if (!state || *state != platform::ServiceState::Running)
    fatal(
        "служба «Quilo ID» не запущена (%v): без неё вход через плитку невозможен. Запустите: sc "
        "start %s",
        state ? stateText(*state) : state.error().Message(), kServiceName);
  core::Context ctx = core::Context::Background();
  // Running in the service manager's eyes does not prove that the pipe answers, and the logon
  // depends on the answer.
  if (auto v = winlogon::Ping(ctx.WithTimeout(kPingLimit), winlogon::kPipeName); !v)
    fatal("%v", v.error());

  const std::string account = currentAccount();
  const bool accountExempt = config.WindowsExempt(account);
  auto user = agent::WindowsUser(account);
  // An account that cannot be mapped to a user counts as having no phone.
  const bool phone = user && hasPhone(configPath)(*user);
  // Guards the account running setup against locking itself out. With neither a phone nor an
  // exemption it is refused when no exempt account exists and the scope is not remote. With scope
  // remote, or with another account exempt, it only gets a warning.
  if (!phone && !accountExempt) {
    if (w.Exempt.empty() && effectiveScope != "remote")
      fatal(
          "у %s нет телефона в Quilo ID, и нет запасной учётной записи: после setup вы не "
          "войдёте.\nПривяжите телефон (портал или quilo pair %s) или задайте --exempt "
          "<запасной администратор>",
          account, user ? *user : agent::WindowsAccount(account));
    std::cout << core::Sprintf(
        "Предупреждение: у %s нет телефона — входите запасной учётной записью (%s).\n", account,
        joinNames(w.Exempt));
  }
  // Advice, not a refusal: the account running setup has already passed the check above, but
  // losing the phone would leave no spare account.
  if (w.Exempt.empty() && effectiveScope == "all")
    std::cout << "Совет: заведите запасную учётную запись администратора и добавьте её: --exempt "
                 "<имя>.\n";
  std::cout << core::Sprintf(
      "Плитка Quilo ID: консоль%s; фильтр других плиток: %v; безопасный режим без Quilo: %v\n",
      effectiveScope == "all" ? ", RDP и разблокировка" : " — нет, только RDP", filter, bypass);
  if (!w.Exempt.empty()) std::cout << "Без телефона (по паролю): " << joinNames(w.Exempt) << "\n";
  // Placed after the checks, so a dry run is refused for the same reasons as a real one.
  if (dryRun) {
    std::cout << "Это --dry-run: ничего не изменено.\n";
    return;
  }

  // The configuration goes first: if saving fails, the registry is untouched. If Enable fails, the
  // saved settings stay, but the applied mode is not recorded.
  if (auto r = agent::SaveConfig(configPath, config); !r) fatal("%v", r.error());
  if (auto r = winlogon::Enable(filter, bypass); !r) fatal("%v", r.error());
  (void)agent::SetAppliedMode("password+phone");
  std::cout << "Готово. Не выходите из этого сеанса, пока не проверите вход: заблокируйте экран "
               "(Win+L) или войдите по RDP.\n"
               "Откат: quilo setup --rollback;  проверка: quilo doctor\n"
               "quilo-setup: changed\n";
  // The sync may take up to 5 s, so the result is shown before it starts.
  std::cout.flush();
  // Best effort: setup has already succeeded, and a failed sync does not change its exit code.
  if (config.Portal)
    (void)agent::Sync(ctx.WithTimeout(kSyncAfterSetup), config, kVersion, unixNow());
}

}  // namespace quilo::cmd
