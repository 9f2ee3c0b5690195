// The portal commands: join, leave, sync and status, and the two helpers that setup and
// doctor share with them (hasPhone, currentAccount).
#include "agent/portal.h"

#include <chrono>
#include <iostream>

#include "agent/bundle.h"
#include "agent/journal.h"
#include "core/context.h"
#include "core/encoding.h"
#include "core/flags.h"
#include "core/parallel.h"
#include "core/strings.h"
#include "legacy/legacy.h"
#include "platform/accounts.h"
#include "platform/os.h"
#include "protocol/localtime.h"
#include "protocol/signed.h"
#include "quilo/program.h"

namespace quilo::cmd {
namespace {

// Time limit of all network calls of one join or sync together.
constexpr std::chrono::seconds kPortalLimit{30};

const char* const kAdminConsole = "в консоли администратора";

// "YYYY-MM-DD HH:MM:SS" in local time; the UTC form when the zone cannot convert it.
std::string localTimeText(int64_t t) {
  if (auto c = protocol::localClock(t))
    return core::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", c->Year, c->Month, c->Day, c->Minute / 60,
                         c->Minute % 60, c->Second);
  return core::Sprintf("@%d", t);
}

// The grouped fingerprint of the stored organisation key; of no bytes when it does not decode.
std::string orgFingerprint(const agent::PortalConfig& portal) {
  std::string key = core::Base64Decode(portal.OrgKey).value_or(std::string());
  return protocol::FormatFingerprint(protocol::OrgKeyFingerprint(key));
}

void warnLocalPairings(const agent::Config& config) {
  std::vector<std::string> users = agent::LocalPairings(config);
  if (users.empty()) return;
  std::cout << core::Sprintf(
      "Старые привязки без портала (не действуют): %s — убрать: quilo unpair <user> all\n",
      joinNames(users));
}

}  // namespace

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

int64_t unixNow() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

void cmdJoin(const std::string& configPath, const Args& args) {
  Args rest = args;
  std::string url;
  // A first argument that is not an option is the URL, even an empty one (then a usage error).
  const bool urlFirst = !rest.empty() && (rest[0].empty() || rest[0][0] != '-');
  if (urlFirst) {
    url = rest[0];
    rest.erase(rest.begin());
  }
  core::FlagSet flags("join");
  std::string& token = flags.String("token", legacy::Getenv("QUILO_JOIN_TOKEN"),
                                    "токен join из портала (или env QUILO_JOIN_TOKEN)");
  std::string& name = flags.String("name", "", "имя сервера в портале (по умолчанию hostname)");
  bool& insecure = flags.Bool("insecure", false, "больше нет: открытый http запрещён");
  flags.ParseOrExit(rest);
  if (!urlFirst) url = flags.Arg(0);
  if (insecure)
    fatal("--insecure больше нет: портал — только по https:// (http — только для localhost)");
  if (url.empty() || token.empty())
    fatal("использование: quilo join https://портал --token <токен из портала>");
  if (!platform::IsElevated() && configPath == agent::Locations::Default().defaultConfigPath)
    fatal("join нужно запускать %s", kAdminConsole);

  core::Context ctx = core::Context::Background().WithTimeout(kPortalLimit);
  auto joined = agent::Join(ctx, configPath, core::TrimRight(url, '/'), token, name, kVersion);
  if (!joined) fatal("%v", joined.error());
  agent::Config& config = joined->config;
  const agent::JoinResponse& resp = joined->response;
  std::cout << core::Sprintf(
      "Сервер «%s» подключён к порталу %s (организация «%s», группа «%s»).\n", resp.ServerName,
      config.Portal->URL, resp.Org.Name, resp.GroupName);
  std::cout << "Ключ организации закреплён: " << orgFingerprint(*config.Portal) << "\n";

  if (auto st = agent::Sync(ctx, config, kVersion, unixNow()); !st)
    std::cerr << core::Sprintf(
        "Предупреждение: первый пакет не получен: %v (повторите: quilo sync)\n", st.error());
  else
    std::cout << core::Sprintf("Пакет получен: пользователей с доступом — %d.\n",
                               (*st)->Bundle.Users.size());
  std::cout
      << "\n"
      << core::Sprintf("Дальше: quilo setup   (режим группы: %s; --dry-run — сначала посмотреть)\n",
                       resp.LoginMode)
      << "Изменения из портала служба «Quilo ID» забирает раз в минуту и перед каждым входом.\n";
}

void cmdLeave(const std::string& configPath, const Args&) {
  if (!platform::IsElevated()) fatal("leave нужно запускать %s", kAdminConsole);
  if (auto r = agent::Leave(configPath); !r) fatal("%v", r.error());
  std::cout
      << "Компьютер отключён от портала: телефоны из портала здесь больше не действуют.\n"
         "Удалите его и в портале. Вход Windows не менялся (откат: quilo setup --rollback).\n";
}

void cmdSync(agent::Config& config, const Args& args) {
  core::FlagSet flags("sync");
  bool& quiet = flags.Bool("quiet", false, "без вывода, если всё хорошо (для cron/таймера)");
  flags.ParseOrExit(args);
  if (!config.Portal) fatal("сервер не подключён к порталу (quilo join)");
  core::Context ctx = core::Context::Background().WithTimeout(kPortalLimit);
  auto st = agent::Sync(ctx, config, kVersion, unixNow());
  if (!st) fatal("портал: %v", st.error());
  if (auto r = agent::FlushEvents(ctx, config); !r) fatal("журнал: %v", r.error());
  if (quiet) return;
  const agent::AgentBundle& b = (*st)->Bundle;
  std::cout << core::Sprintf(
      "Пакет #%d: группа «%s», режим %s, пользователей с доступом — %d, отозванных телефонов — "
      "%d.\n",
      b.Seq, b.GroupName, b.LoginMode, b.Users.size(), b.Revoked.size());
  if (std::string applied = agent::AppliedMode(); applied != b.LoginMode)
    std::cout << core::Sprintf("Режим на сервере: %s — не как в группе. Примените: quilo setup\n",
                               applied);
}

core::Result<std::vector<std::string>> statusUserLines(agent::Config& config,
                                                       const agent::PortalState& state, int64_t now,
                                                       unsigned workers) {
  // Counting a user's phones checks the user's certificates (about a millisecond each), so
  // the entries are rendered on every core, each into its own slot.
  const std::vector<agent::BundleUser>& users = state.Bundle.Users;
  std::vector<std::string> lines(users.size());
  std::vector<std::optional<core::Error>> errors(users.size());
  core::ParallelFor(users.size(), workers, [&](size_t i) {
    const agent::BundleUser& u = users[i];
    auto phones = agent::Devices(config, u.UnixUser, now);
    if (!phones) {
      errors[i] = phones.error();
      return;
    }
    int64_t certified = 0;
    for (const agent::Enrollment& e : *phones) certified += e.CertID.empty() ? 0 : 1;
    const agent::Policy& p = u.Policy;
    lines[i] = core::Sprintf(
        "  %-20s телефонов: %d, сверка числа: %s, аварийный вход: %v, ожидание %d с\n", u.UnixUser,
        certified, p.Number.empty() ? p.NumberMatching : p.Number, p.Offline, p.TimeoutSeconds);
  });
  for (auto& e : errors)
    if (e) return core::Fail(*e);
  return lines;
}

void cmdStatus(agent::Config& config, const Args&) {
  if (!config.Portal) {
    std::cout << "Автономный режим: сервер не подключён к порталу. Телефоны — quilo list.\n";
    return;
  }
  const agent::PortalConfig& portal = *config.Portal;
  std::cout << core::Sprintf(
      "Портал: %s, организация «%s»\nКлюч организации: %s\nСервер: %s (%s)\n", portal.URL,
      portal.OrgName, orgFingerprint(portal), portal.ServerName, portal.ServerID);
  int64_t now = unixNow();
  auto st = agent::LoadPortalState(config, now);
  if (!st) fatal("пакет: %v", st.error());
  if (!*st) {
    std::cout << "Пакета ещё нет: quilo sync\n";
    return;
  }
  const agent::PortalState& state = **st;
  const agent::AgentBundle& b = state.Bundle;
  std::cout << core::Sprintf(
      "Пакет #%d получен %s (%s назад): группа «%s», режим %s (на сервере: %s)\n", b.Seq,
      localTimeText(state.FetchedAt), std::chrono::seconds(now - state.FetchedAt), b.GroupName,
      b.LoginMode, agent::AppliedMode());
  std::cout << "Пользователи:\n";
  if (b.Users.empty()) std::cout << "  (никого — у команд нет доступа к группе)\n";
  auto lines = statusUserLines(config, state, now, core::Cores());
  if (!lines) fatal("%v", lines.error());
  for (const std::string& line : *lines) std::cout << line;
  warnLocalPairings(config);
}

std::function<bool(std::string_view)> hasPhone(const std::string& configPath) {
  auto loaded = agent::LoadConfig(configPath);
  if (!loaded) return [](std::string_view) { return false; };
  auto config = std::make_shared<agent::Config>(std::move(*loaded));
  return [config](std::string_view user) {
    auto phones = agent::Devices(*config, user, unixNow());
    return phones && !phones->empty();
  };
}

std::string currentAccount() {
  auto a = platform::CurrentAccount();
  return a ? a->Name : std::string();
}

}  // namespace quilo::cmd
