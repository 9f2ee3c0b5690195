// The policy bundle of a portal-managed machine: fetching it from the portal (Sync, and the
// logon-time MaybeSync), verifying it under the organisation key, refusing one older than the
// cached copy, keeping the signed answer in portal-bundle.json so that every later load
// verifies it again, and turning it into the PortalState from which the logon path takes a
// user's phones (Devices) and effective settings (withPortalPolicy). In standalone mode
// Devices returns the user's local pairings. Phone certificates are opened when a user's
// phones are first asked for, so a logon pays only for the certificates of its own user.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "protocol/release.h"
#include "protocol/signed.h"

namespace quilo::agent {

// Freshness of the cached bundle before a logon-time sync, in seconds.
inline constexpr int64_t kBundleFreshSeconds = 60;
// Time limit of a logon-time sync and the event upload after it.
inline constexpr std::chrono::seconds kLogonSyncLimit{4};

// The relay link of a certified phone.
struct LinkCred {
  std::string LinkID;
  std::string LinkToken;

  template <class F, class S>
  static void Fields(F& f, S& s) {
    f("link_id", s.LinkID);
    f("link_token", s.LinkToken);
  }
};

// The answer of GET /v1/agent/sync, and the body of the cache file.
struct SyncResponse {
  protocol::SignedDoc Bundle;             // kind "agent-bundle"
  std::map<std::string, LinkCred> Links;  // by certificate ID; not signed

  template <class F, class S>
  static void Fields(F& f, S& s) {
    f("bundle", s.Bundle);
    f("links", s.Links);
  }
};

// A user's policy on this machine.
struct Policy {
  std::string LoginMode;
  std::string NumberMatching;  // "never", "auto" or "always"
  std::string Number;          // scope in the values of number_matching; wins over NumberMatching
  bool Offline = false;
  int64_t TimeoutSeconds = 0;
  bool NoPhone = false;

  template <class F, class S>
  static void Fields(F& f, S& s) {
    f("login_mode", s.LoginMode, core::json::omitempty);
    f("number_matching", s.NumberMatching, core::json::omitempty);
    f("number", s.Number, core::json::omitempty);
    f("offline", s.Offline);
    f("timeout_seconds", s.TimeoutSeconds, core::json::omitempty);
    f("no_phone", s.NoPhone, core::json::omitempty);
  }

  bool operator==(const Policy&) const = default;
};

struct BundleUser {
  std::string UnixUser;  // the local account name
  std::string UserID;    // portal user ID; certificates must name the same
  agent::Policy Policy;
  std::vector<protocol::SignedDoc> Certs;  // kind "cert"

  template <class F, class S>
  static void Fields(F& f, S& s) {
    f("unix_user", s.UnixUser);
    f("user_id", s.UserID);
    f("policy", s.Policy);
    f("certs", s.Certs);
  }
};

// The signed payload of a bundle.
struct AgentBundle {
  std::string OrgID;
  std::string ServerID;
  std::string ServerName;
  std::string GroupID;
  std::string GroupName;
  int64_t IssuedAt = 0;
  int64_t Seq = 0;
  std::string LoginMode;
  std::vector<BundleUser> Users;
  std::vector<std::string> Revoked;
  std::optional<protocol::UpdatePolicy> Update;

  template <class F, class S>
  static void Fields(F& f, S& s) {
    f("org_id", s.OrgID);
    f("server_id", s.ServerID);
    f("server_name", s.ServerName);
    f("group_id", s.GroupID);
    f("group_name", s.GroupName);
    f("issued_at", s.IssuedAt);
    f("seq", s.Seq);
    f("login_mode", s.LoginMode);
    f("users", s.Users);
    f("revoked", s.Revoked);
    f("update", s.Update, core::json::omitempty);
  }
};

// The cache file portal-bundle.json: the portal's answer as decoded, signature included.
struct bundleCache {
  int64_t FetchedAt = 0;
  SyncResponse Sync;

  template <class F, class S>
  static void Fields(F& f, S& s) {
    f("fetched_at", s.FetchedAt);
    f("sync", s.Sync);
  }
};

// A verified bundle in memory. The usable certificates of a user are those that open under
// the organisation key as "cert", name the organisation, are not revoked, name the user ID of
// the entry that lists them, and are valid at the time asked about. The signature and the
// other fixed tests are checked when a user's certificates are first asked for (Certs) and
// kept; validity is judged at each call, so a state kept between logons answers each as a
// fresh load at that time would. AllCerts checks every user's. Safe to share between tasks.
class PortalState {
 public:
  AgentBundle Bundle;
  std::map<std::string, LinkCred> Links;  // by certificate ID
  int64_t FetchedAt = 0;
  std::unordered_map<std::string, Policy> policy;  // effective policy by user
  std::unordered_set<std::string> revoked;         // revoked certificate IDs

  PortalState();
  ~PortalState();
  PortalState(PortalState&&) noexcept;
  PortalState& operator=(PortalState&&) noexcept;

  // The user's certificates usable at time now, in bundle order (entries of the same user add
  // up). Safe to call from several tasks at once; different users are checked in parallel.
  std::vector<protocol::Cert> Certs(std::string_view user, int64_t now) const;
  // Every listed user's usable certificates at time now, by user, checked on up to `workers`
  // tasks.
  std::map<std::string, std::vector<protocol::Cert>> AllCerts(int64_t now,
                                                              unsigned workers = 1) const;
  // The user's effective policy, or null when the bundle does not list the user.
  const Policy* PolicyOf(std::string_view user) const;
  // The offline secret (standard Base64) that the membership's offline private key priv
  // shares with the certificate's phone; none when it cannot be derived. Derived once per
  // certificate and membership, then kept.
  std::optional<std::string> OfflineSecret(const PortalConfig& portal, std::string_view priv,
                                           const protocol::Cert& c) const;

 private:
  friend core::Result<PortalState> openBundle(const PortalConfig&, protocol::SignedDoc,
                                              std::map<std::string, LinkCred>, int64_t);
  struct userCerts;
  std::string orgKey_;
  std::unique_ptr<std::unordered_map<std::string, userCerts>> users_;
  struct derivedSecrets;
  std::unique_ptr<derivedSecrets> secrets_;
};

// Verifies a signed bundle of the membership and builds its state.
core::Result<PortalState> openBundle(const PortalConfig& portal, protocol::SignedDoc bundle,
                                     std::map<std::string, LinkCred> links, int64_t fetchedAt);

// Merge of two policies of one user: the stricter choice field by field.
Policy stricterPolicy(const Policy& a, const Policy& b);

// The compact JSON of core::json::Encode, written member by member: a document tree of
// nlohmann's ordered objects inserts each member by a linear search, which is quadratic for
// the link table of a large group.
std::string encodeBundleCache(const bundleCache& cache);

// Reads and decodes a cache file; a read error is returned as it is, a decoding error after
// the path. identity, when given, receives the identity of the file read.
core::Result<bundleCache> readBundleCache(const std::string& path,
                                          core::FileIdentity* identity = nullptr);

// The verified bundle of the cache file, kept by a long-running process (the service) between
// logons so that a logon does not read and verify a large bundle again while the file stays
// the same. It is keyed by the file's identity (device, file number, size, modification and
// change times) and by the membership it was verified for; a file replaced or changed is read
// again at the next load. Certificate validity and the bundle's age are judged by each caller
// at its own time, so every answer is the one a fresh load would give. Safe to share between
// tasks; a load that reads the file holds off the others until it is done.
class PortalCache {
 public:
  // The state of the membership's cache file at path; null when there is no such file. Errors
  // are those of a fresh load (LoadPortalState).
  core::Result<std::shared_ptr<const PortalState>> Load(const PortalConfig& portal,
                                                        const std::string& path);

 private:
  struct entry {
    std::string path, orgKey, orgID, serverID;
    core::FileIdentity file;
    std::shared_ptr<const PortalState> state;
  };
  std::mutex mu_;
  std::optional<entry> last_;
};

// The state of the cached bundle, loaded once per configuration record (through the record's
// portalCache when it has one): null when not joined or when there is no cache yet. The state
// does not depend on now: callers judge validity at their own time.
core::Result<std::shared_ptr<const PortalState>> LoadPortalState(Config& config, int64_t now);

// Fetches, verifies and caches the portal's bundle unless it is older than the cached one.
core::Result<std::shared_ptr<const PortalState>> Sync(
    const core::Context& ctx, Config& config, std::string_view version, int64_t now,
    const Locations& where = Locations::Default());

// Before a logon: syncs when the cached bundle is older than 60 seconds, then uploads the
// event journal, both within 4 seconds. A failed sync sets the portal offline flag and the
// logon goes on with the cache. Failures are logged, never returned.
void MaybeSync(const core::Context& ctx, Config& config, std::string_view version, int64_t now,
               const std::function<void(const std::string&)>& log,
               const Locations& where = Locations::Default());

struct UserPhones {
  std::vector<Enrollment> phones;
  std::optional<Policy> policy;  // none when the bundle does not list the user
};

// The phones of a portal user built from the usable certificates that have a relay link.
core::Result<UserPhones> portalDevices(Config& config, std::string_view user, int64_t now);

// The phones that may approve the user: the portal's when joined, else the pairing file's.
core::Result<std::vector<Enrollment>> Devices(Config& config, std::string_view user, int64_t now);

// Users that have at least one local pairing, in the order of Users().
std::vector<std::string> LocalPairings(const Config& config);

struct PolicyConfig {
  Config config;                 // shares the loaded state with the record it came from
  std::optional<Policy> policy;  // the user's policy, or none
};

// The configuration as the user's portal policy changes it.
PolicyConfig withPortalPolicy(Config& config, std::string_view user, int64_t now);

// Joined, and no logon-time sync failed on this record.
bool PortalReachable(const Config& config);

}  // namespace quilo::agent
