// The configuration record and its file (config.json), the per-user pairing files, the fixed
// locations of the data directory, the normalisation of Windows account names, and the
// applied logon mode. Every part of the program works from one Config read afresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace quilo::agent {

// The data directory's access list: SYSTEM and Administrators only, protected, inherited.
inline constexpr const char* kDataDirSDDL = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Fixed locations, computed from the environment once when the program starts.
struct Locations {
  std::string programData;         // the program data folder
  std::string dataDir;             // <programData>/Quilo ID
  std::string defaultConfigPath;   // <dataDir>/config.json
  std::string defaultRuntimeDir;   // <dataDir>/state
  std::string setupStatePath;      // <dataDir>/state/setup/state.json, legacy-resolved
  std::string updateStateDir;      // <dataDir>/update

  // Locations under a given program data folder.
  static Locations Under(const std::string& programData);
  // Locations of this machine (the platform's program data folder), computed once.
  static const Locations& Default();
};

struct PortalConfig {
  std::string URL, OrgID, OrgName, OrgKey, ServerID, ServerName, ServerToken, OfflineKey;

  template <class F, class S>
  static void Fields(F& f, S& s) {
    f("url", s.URL);
    f("org_id", s.OrgID);
    f("org_name", s.OrgName);
    f("org_key", s.OrgKey);
    f("server_id", s.ServerID);
    f("server_name", s.ServerName);
    f("server_token", s.ServerToken);
    f("offline_key", s.OfflineKey);
  }
};

struct WindowsConfig {
  std::string Scope;
  std::vector<std::string> Exempt;

  core::Result<> Validate() const;

  template <class F, class S>
  static void Fields(F& f, S& s) {
    f("scope", s.Scope, core::json::omitempty);
    f("exempt", s.Exempt, core::json::omitempty);
  }
};

// One paired phone.
struct Enrollment {
  std::string LinkID;
  std::string LinkToken;
  std::string PublicKey;
  std::string DeviceName;
  int64_t PairedAt = 0;
  std::string ServerName;
  std::string OfflineSecret;
  std::string CertID;  // not stored: set for phones taken from a portal certificate

  template <class F, class S>
  static void Fields(F& f, S& s) {
    f("link_id", s.LinkID);
    f("link_token", s.LinkToken);
    f("public_key", s.PublicKey);
    f("device_name", s.DeviceName);
    f("paired_at", s.PairedAt);
    f("server_name", s.ServerName, core::json::omitempty);
    f("offline_secret", s.OfflineSecret, core::json::omitempty);
  }
};

// One user's pairing file, <state_dir>/<user>.json.
struct UserFile {
  std::string User;
  std::vector<Enrollment> Devices;

  template <class F, class S>
  static void Fields(F& f, S& s) {
    f("user", s.User);
    f("devices", s.Devices);
  }
};

class PortalState;  // the loaded policy bundle of a portal-managed machine
class PortalCache;   // the verified bundle kept between logons by the service
class EventUploads;  // the journal uploads shared by the service's logons
class GuardCommits;  // the attempt guard's commits shared by the service's logons

struct Config {
  std::string RelayURL;
  std::string RelayToken;
  std::string ServerName;
  int64_t TimeoutSeconds = 0;
  std::string UnpairedUsers;
  std::string StateDir;
  std::string Offline;
  std::string RuntimeDir;
  std::string NumberMatching;
  std::optional<PortalConfig> Portal;
  std::optional<WindowsConfig> Windows;

  // Run-time state, never stored: the portal state loaded for this record (kept after the
  // first load), whether the portal could not be reached during this run, and what the
  // service shares between its logons: the kept bundle that loads go through, the journal
  // uploads and the guard's commits (none: each record reads the cache file, uploads and
  // commits on its own).
  std::shared_ptr<const PortalState> portalState;
  bool portalOffline = false;
  std::shared_ptr<PortalCache> portalCache;
  std::shared_ptr<EventUploads> eventUploads;
  std::shared_ptr<GuardCommits> guardCommits;

  template <class F, class S>
  static void Fields(F& f, S& s) {
    f("relay_url", s.RelayURL);
    f("relay_token", s.RelayToken, core::json::omitempty);
    f("server_name", s.ServerName, core::json::omitempty);
    f("timeout_seconds", s.TimeoutSeconds, core::json::omitempty);
    f("unpaired_users", s.UnpairedUsers, core::json::omitempty);
    f("state_dir", s.StateDir, core::json::omitempty);
    f("offline", s.Offline, core::json::omitempty);
    f("runtime_dir", s.RuntimeDir, core::json::omitempty);
    f("number_matching", s.NumberMatching, core::json::omitempty);
    f("portal", s.Portal, core::json::omitempty);
    f("windows", s.Windows, core::json::omitempty);
  }

  // server_name, else the host name, else "unknown".
  std::string Host() const;
  // timeout_seconds when 1 or more, else 60 seconds.
  std::chrono::seconds Timeout() const;
  std::string NumberMatchingPolicy() const;
  std::string OfflinePolicy() const;
  std::string WindowsScope() const;
  bool WindowsExempt(std::string_view account) const;

  std::string bundlePath() const;
  std::string eventsPath() const;
  std::string guardPath() const;

  // Per-user pairing files in the state folder.
  core::Result<std::string> userPath(std::string_view user) const;
  core::Result<UserFile> LoadUser(std::string_view user) const;
  core::Result<> SaveUser(const UserFile& file) const;
  core::Result<std::vector<std::string>> Users() const;
};

// Reads, decodes, validates and completes (state_dir, runtime_dir) a configuration file.
core::Result<Config> LoadConfig(const std::string& path,
                                const Locations& where = Locations::Default());
// Writes the record indented by two blanks, with a final line feed, atomically (0600).
core::Result<> SaveConfig(const std::string& path, const Config& config);

// True when name matches ^[A-Za-z0-9_][A-Za-z0-9_.@-]{0,63}$.
bool ValidUserName(std::string_view name);

// The account part of a Windows name, trimmed and in lower case (may be empty).
std::string WindowsAccount(std::string_view name);
// WindowsAccount when it is a valid user name without an at sign, else an error.
core::Result<std::string> WindowsUser(std::string_view name);

// The logon mode that the setup command applied: "none" unless the file says otherwise.
std::string AppliedMode(const Locations& where = Locations::Default());
core::Result<> SetAppliedMode(const std::string& mode,
                              const Locations& where = Locations::Default());

// Creates the data directory and sets its protected access list.
core::Result<> SecureDataDir(const Locations& where = Locations::Default());

}  // namespace quilo::agent
