#include "agent/config.h"

#include <algorithm>

#include "core/files.h"
#include "core/format.h"
#include "core/strings.h"
#include "legacy/legacy.h"
#include "platform/acl.h"
#include "platform/env.h"
#include "platform/os.h"

namespace quilo::agent {

namespace {

bool oneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

// Writes a record as indented JSON with a final line feed, creating the folder first.
core::Result<> saveJSON(const std::string& path, const std::string& text) {
  if (auto r = core::mkdirAll(core::DirName(path), 0700); !r) return r;
  return core::writeFileAtomic(path, text + "\n", 0600);
}

}  // namespace

Locations Locations::Under(const std::string& programData) {
  Locations l;
  l.programData = programData;
  l.dataDir = core::JoinPath(programData, "Quilo ID");
  l.defaultConfigPath = core::JoinPath(l.dataDir, "config.json");
  l.defaultRuntimeDir = core::JoinPath(l.dataDir, "state");
  l.setupStatePath = legacy::Path(core::JoinPath(core::JoinPath(l.defaultRuntimeDir, "setup"), "state.json"));
  l.updateStateDir = core::JoinPath(l.dataDir, "update");
  return l;
}

const Locations& Locations::Default() {
  static const Locations where = Under(platform::ProgramDataFolder());
  return where;
}

core::Result<> WindowsConfig::Validate() const {
  if (!oneOf(Scope, {"", "all", "remote"})) return core::Fail("windows.scope must be all or remote");
  for (const auto& e : Exempt)
    if (WindowsAccount(e).empty()) return core::Fail("windows.exempt: empty account name");
  return {};
}

core::Result<Config> LoadConfig(const std::string& path, const Locations& where) {
  auto data = core::ReadFile(path);
  if (!data) return core::Fail(data.error());
  Config c;
  if (auto r = core::json::DecodeInto(*data, c); !r)
    return core::Fail(core::Errorf("%s: %w", path, r.error()));
  if (c.RelayURL.empty()) return core::Fail(core::Errorf("%s: relay_url is required", path));
  if (c.StateDir.empty()) c.StateDir = core::JoinPath(core::DirName(path), "users");
  if (c.RuntimeDir.empty()) c.RuntimeDir = legacy::Path(where.defaultRuntimeDir);
  if (!oneOf(c.Offline, {"", "challenge", "password", "deny"}))
    return core::Fail(core::Errorf("%s: offline must be challenge, deny or password", path));
  if (!oneOf(c.UnpairedUsers, {"", "deny", "allow", "password"}))
    return core::Fail(core::Errorf("%s: unpaired_users must be deny, allow or password", path));
  if (c.Windows) {
    if (auto r = c.Windows->Validate(); !r)
      return core::Fail(core::Errorf("%s: %w", path, r.error()));
  }
  if (!oneOf(c.NumberMatching, {"", "auto", "always", "never", "ssh", "sudo"}))
    return core::Fail(
        core::Errorf("%s: number_matching must be auto, always, never, ssh or sudo", path));
  return c;
}

core::Result<> SaveConfig(const std::string& path, const Config& config) {
  return saveJSON(path, core::json::EncodeIndent(config));
}

std::string Config::Host() const {
  if (!ServerName.empty()) return ServerName;
  auto h = platform::HostName();
  if (h && !h->empty()) return *h;
  return "unknown";
}

std::chrono::seconds Config::Timeout() const {
  return std::chrono::seconds(TimeoutSeconds >= 1 ? TimeoutSeconds : 60);
}

std::string Config::NumberMatchingPolicy() const {
  return NumberMatching.empty() ? "auto" : NumberMatching;
}

std::string Config::OfflinePolicy() const { return Offline.empty() ? "challenge" : Offline; }

std::string Config::WindowsScope() const {
  if (!Windows || Windows->Scope.empty()) return "all";
  return Windows->Scope;
}

bool Config::WindowsExempt(std::string_view account) const {
  if (!Windows) return false;
  std::string want = WindowsAccount(account);
  if (want.empty()) return false;
  for (const auto& e : Windows->Exempt)
    if (WindowsAccount(e) == want) return true;
  return false;
}

std::string Config::bundlePath() const { return core::JoinPath(RuntimeDir, "portal-bundle.json"); }
std::string Config::eventsPath() const { return core::JoinPath(RuntimeDir, "portal-events.jsonl"); }
std::string Config::guardPath() const { return core::JoinPath(RuntimeDir, "guard.json"); }

bool ValidUserName(std::string_view name) {
  auto word = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  };
  if (name.empty() || name.size() > 64 || !word(name[0])) return false;
  for (char c : name.substr(1))
    if (!word(c) && c != '.' && c != '@' && c != '-') return false;
  return true;
}

core::Result<std::string> Config::userPath(std::string_view user) const {
  if (!ValidUserName(user)) return core::Fail(core::Errorf("invalid user name %q", user));
  return core::JoinPath(StateDir, std::string(user) + ".json");
}

core::Result<UserFile> Config::LoadUser(std::string_view user) const {
  auto path = userPath(user);
  if (!path) return core::Fail(path.error());
  auto data = core::ReadFile(*path);
  if (!data) {
    if (core::Is(data.error(), core::ErrNotExist)) return UserFile{std::string(user), {}};
    return core::Fail(data.error());
  }
  UserFile f;
  if (auto r = core::json::DecodeInto(*data, f); !r)
    return core::Fail(core::Errorf("%s: %w", *path, r.error()));
  // The file belongs to the user it is named after, whatever its content says: a saved change
  // goes back to the same file, never to another user's.
  f.User = std::string(user);
  return f;
}

core::Result<> Config::SaveUser(const UserFile& file) const {
  auto path = userPath(file.User);
  if (!path) return core::Fail(path.error());
  if (!file.Devices.empty()) return saveJSON(*path, core::json::EncodeIndent(file));
  if (auto r = core::RemovePath(*path); !r && !core::Is(r.error(), core::ErrNotExist)) return r;
  return {};
}

core::Result<std::vector<std::string>> Config::Users() const {
  auto entries = core::ReadDirNames(StateDir);
  if (!entries) {
    if (core::Is(entries.error(), core::ErrNotExist)) return std::vector<std::string>{};
    return core::Fail(entries.error());
  }
  std::vector<std::string> names;
  for (const std::string& name : *entries)
    if (name.size() > 5 && name.ends_with(".json")) names.push_back(name.substr(0, name.size() - 5));
  // Byte order of the file names; the ".json" ending is common to all, so the order of the
  // names without it is the same except where one name is a prefix of another's.
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return a + ".json" < b + ".json"; });
  return names;
}

std::string WindowsAccount(std::string_view name) {
  std::string_view s = core::TrimSpace(name);
  if (auto p = s.rfind('\\'); p != std::string_view::npos)
    s = s.substr(p + 1);
  else if (auto at = s.rfind('@'); at != std::string_view::npos)
    s = s.substr(0, at);
  return core::ToLower(core::TrimSpace(s));
}

core::Result<std::string> WindowsUser(std::string_view name) {
  std::string account = WindowsAccount(name);
  if (!ValidUserName(account) || account.find('@') != std::string::npos)
    return core::Fail(core::Errorf("имя пользователя %q не подходит для Quilo ID", name));
  return account;
}

namespace {
struct ModeOptions {
  std::string mode;
  template <class F, class S>
  static void Fields(F& f, S& s) {
    f("mode", s.mode);
  }
};
struct ModeFile {
  ModeOptions options;
  template <class F, class S>
  static void Fields(F& f, S& s) {
    f("options", s.options);
  }
};
}  // namespace

std::string AppliedMode(const Locations& where) {
  auto data = core::ReadFile(where.setupStatePath);
  if (!data) return "none";
  ModeFile f;
  if (!core::json::DecodeInto(*data, f) || f.options.mode.empty()) return "none";
  return f.options.mode;
}

core::Result<> SetAppliedMode(const std::string& mode, const Locations& where) {
  return saveJSON(where.setupStatePath, core::json::Encode(ModeFile{{mode}}));
}

core::Result<> SecureDataDir(const Locations& where) {
  if (auto r = core::mkdirAll(where.dataDir, 0700); !r) return r;
  return platform::SecureDirectory(where.dataDir, kDataDirSDDL);
}

}  // namespace quilo::agent
