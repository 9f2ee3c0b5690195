// The doctor command: every check that a phone-confirmed logon depends on, in one pass, as
// lines for a person or (-json) as the report the update engine compares. A check that needs
// an earlier one's result is skipped, without a line, when that one failed.
#include "quilo/doctor.h"

#include <chrono>
#include <iostream>
#include <sstream>

#include "agent/bundle.h"
#include "core/files.h"
#include "core/flags.h"
#include "platform/os.h"
#include "quilo/program.h"
#include "setup/report.h"
#include "winlogon/module.h"
#include "winlogon/pipe.h"
#include "winlogon/probe.h"
#include "winlogon/registry_setup.h"

namespace quilo::cmd {

doctorLine bundleAgeLine(int64_t seq, int64_t fetchedAt, int64_t now) {
  auto age = std::chrono::seconds(now - fetchedAt);
  if (age < kBundleAgeLimit)
    return {doctorLine::Kind::OK, "",
            core::Sprintf("пакет портала #%d получен %s назад", seq, age)};
  return {doctorLine::Kind::Fail, "bundle-age",
          core::Sprintf("пакет портала получен %s назад — служба не достаёт до портала?", age)};
}

namespace {

constexpr std::chrono::seconds kPingLimit{10};

// The findings as they are made: printed for a person and counted for the report.
class findings {
 public:
  explicit findings(std::ostream& out) : out_(out) {}

  void add(const doctorLine& l) {
    switch (l.kind) {
      case doctorLine::Kind::OK:
        return ok(l.text);
      case doctorLine::Kind::Fail:
        return fail(l.key, l.text);
      case doctorLine::Kind::Warn:
        return warn(l.text);
    }
  }
  void ok(const std::string& text) { out_ << "  ОК       " << text << "\n"; }
  void fail(const std::string& key, const std::string& text) {
    out_ << "  ОШИБКА   " << text << "\n";
    report_.Fail++;
    report_.Failures.push_back({key, text});
  }
  void warn(const std::string& text) {
    out_ << "  ВНИМАНИЕ " << text << "\n";
    report_.Warn++;
  }
  void info(const std::string& text) { out_ << "  —        " << text << "\n"; }

  setup::Report& report() { return report_; }

 private:
  std::ostream& out_;
  setup::Report report_;
};

}  // namespace

int cmdDoctor(const std::string& configPath, const Args& args) {
  core::FlagSet flags("doctor");
  bool& json = flags.Bool("json", false, "итог в JSON (для автообновления): ошибки и версия");
  flags.ParseOrExit(args);
  std::ostringstream discarded;
  std::ostream& out = json ? static_cast<std::ostream&>(discarded) : std::cout;
  if (!json && !platform::IsElevated())
    std::cerr << "Предупреждение: без прав администратора doctor не прочитает конфиг.\n";
  findings f(out);
  f.report().Version = kVersion;
  out << "Quilo ID " << kVersion << "\n";

  auto config = agent::LoadConfig(configPath);
  if (config)
    f.ok("конфиг " + configPath);
  else
    f.fail("config", core::Sprintf("конфиг: %v", config.error()));

  auto running = serviceRunning();
  if (running && *running) {
    f.ok("служба «Quilo ID» запущена");
    auto v =
        winlogon::Ping(core::Context::Background().WithTimeout(kPingLimit), winlogon::kPipeName);
    if (!v) {
      f.fail("pipe", core::Sprintf("канал службы: %v", v.error()));
    } else {
      f.ok("служба отвечает (версия " + *v + ")");
      if (*v != kVersion)
        f.warn(core::Sprintf("версия службы %s, а quilo.exe — %s: перезапустите службу", *v,
                             kVersion));
    }
  } else {
    f.fail("service",
           core::Sprintf("служба «Quilo ID» не запущена %s",
                         running ? std::string() : "(" + running.error().Message() + ")"));
  }

  winlogon::SetupState s = winlogon::ReadSetup();
  if (s.ModulePath.empty()) {
    f.fail("dll", "QuiloCredProv.dll не зарегистрирована — переустановите MSI");
  } else {
    f.ok("модуль входа зарегистрирован: " + s.ModulePath);
    if (auto st = core::StatFile(s.ModulePath); !st) {
      f.fail("dll-file", core::Sprintf("файл модуля: %v", st.error()));
    } else {
      f.ok("файл модуля на месте");
      if (auto r = winlogon::CheckDLL(s.ModulePath); !r)
        f.fail("dll-pe",
               core::Sprintf("модуль входа %s: %v — переустановите MSI", s.ModulePath, r.error()));
      else
        f.ok("модуль входа загрузится (PE, архитектура, DllGetClassObject)");
    }
  }
  if (s.TileOn)
    f.ok("плитка Quilo ID включена");
  else
    f.warn("плитка Quilo ID выключена — вход в Windows без телефона (включить: quilo setup)");
  if (s.TileOn && !s.FilterOn) f.warn("фильтр выключен: плиткой «Пароль» можно войти без телефона");
  if (!s.SafeModeBypass)
    f.warn(
        "безопасный режим тоже с Quilo ID: аварийный вход — только кодом или запасной учётной "
        "записью");

  if (config) {
    f.info(std::string("где спрашивать телефон: ") +
           (config->WindowsScope() == "remote" ? "только RDP" : "консоль, RDP, разблокировка"));
    if (config->Windows && !config->Windows->Exempt.empty())
      f.info("без телефона: " + joinNames(config->Windows->Exempt));
    else if (s.TileOn)
      f.warn(
          "нет запасной учётной записи (--exempt): при сбое службы войти можно только в "
          "безопасном режиме");
    if (config->Portal) {
      int64_t now = unixNow();
      auto st = agent::LoadPortalState(*config, now);
      if (!st)
        f.fail("bundle", core::Sprintf("пакет портала: %v", st.error()));
      else if (!*st)
        f.fail("bundle", "пакета портала нет: quilo sync");
      else
        f.add(bundleAgeLine((*st)->Bundle.Seq, (*st)->FetchedAt, now));
    }
    const std::string account = currentAccount();
    auto user = agent::WindowsUser(account);
    if (user && hasPhone(configPath)(*user))
      f.ok("у " + account + " есть телефон");
    else if (!config->WindowsExempt(account))
      f.warn("у " + account + " нет телефона в Quilo ID");
  }

  const setup::Report& report = f.report();
  if (json) std::cout << core::json::Encode(report) << "\n";
  if (report.Fail > 0) {
    out << "Ошибок: " << report.Fail << "\n";
    return 1;
  }
  out << "Всё в порядке.\n";
  return 0;
}

}  // namespace quilo::cmd
