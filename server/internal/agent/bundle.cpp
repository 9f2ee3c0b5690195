#include "agent/bundle.h"

#include <mutex>

#include "agent/journal.h"
#include "agent/portal.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/format.h"
#include "core/parallel.h"
#include "protocol/codes.h"

namespace quilo::agent {
namespace {

int numberMatchingRank(std::string_view v) {
  if (v == "auto") return 1;
  if (v == "always") return 2;
  return 0;
}

std::string mergeNumber(const std::string& a, const std::string& b) {
  if (a.empty() || a == b) return b;
  if (b.empty()) return a;
  bool ssh = a == "always" || a == "ssh" || b == "always" || b == "ssh";
  bool sudo = a == "always" || a == "sudo" || b == "always" || b == "sudo";
  if (ssh && sudo) return "always";
  if (ssh) return "ssh";
  if (sudo) return "sudo";
  return "never";
}

}  // namespace

// One user's certificate documents (entry index, document index) and, once checked, those
// among them that pass every test but validity in time. Each user is checked once, and
// checks of different users run at the same time.
struct PortalState::userCerts {
  std::vector<std::pair<size_t, size_t>> docs;
  std::once_flag checked;
  std::vector<protocol::Cert> usable;
};

// The offline secrets derived so far, by certificate and membership.
struct PortalState::derivedSecrets {
  std::mutex mu;
  std::unordered_map<std::string, std::optional<std::string>> byKey;
};

PortalState::PortalState()
    : users_(std::make_unique<std::unordered_map<std::string, userCerts>>()),
      secrets_(std::make_unique<derivedSecrets>()) {}
PortalState::~PortalState() = default;
PortalState::PortalState(PortalState&&) noexcept = default;
PortalState& PortalState::operator=(PortalState&&) noexcept = default;

std::vector<protocol::Cert> PortalState::Certs(std::string_view user, int64_t now) const {
  auto it = users_->find(std::string(user));
  if (it == users_->end()) return {};
  userCerts& u = it->second;
  std::call_once(u.checked, [&] {
    for (auto [entry, doc] : u.docs) {
      const BundleUser& bu = Bundle.Users[entry];
      protocol::Cert c;
      if (!bu.Certs[doc].Open(orgKey_, "cert", c)) continue;
      if (c.OrgID != Bundle.OrgID || revoked.contains(c.ID) || c.UserID != bu.UserID) continue;
      u.usable.push_back(std::move(c));
    }
  });
  std::vector<protocol::Cert> valid;
  for (const protocol::Cert& c : u.usable)
    if (c.Valid(now)) valid.push_back(c);
  return valid;
}

std::map<std::string, std::vector<protocol::Cert>> PortalState::AllCerts(int64_t now,
                                                                         unsigned workers) const {
  std::vector<const std::string*> users;
  users.reserve(users_->size());
  for (const auto& [user, _] : *users_) users.push_back(&user);
  core::ParallelFor(users.size(), workers, [&](size_t i) { Certs(*users[i], now); });
  std::map<std::string, std::vector<protocol::Cert>> all;
  for (const std::string* user : users) all[*user] = Certs(*user, now);
  return all;
}

const Policy* PortalState::PolicyOf(std::string_view user) const {
  auto it = policy.find(std::string(user));
  return it == policy.end() ? nullptr : &it->second;
}

core::Result<PortalState> openBundle(const PortalConfig& portal, protocol::SignedDoc bundle,
                                     std::map<std::string, LinkCred> links, int64_t fetchedAt) {
  auto key = orgKey(portal);
  if (!key) return core::Fail(key.error());
  PortalState st;
  {
    auto payload = bundle.openPayload(*key, "agent-bundle");
    bundle = {};  // its Base64 text is no longer needed
    if (!payload) return core::Fail(core::Errorf("пакет портала: %w", payload.error()));
    if (auto r = core::json::DecodeInto(*payload, st.Bundle); !r)
      return core::Fail(core::Errorf("пакет портала: %w", r.error()));
  }
  if (st.Bundle.OrgID != portal.OrgID || st.Bundle.ServerID != portal.ServerID)
    return core::Fail("пакет портала выписан для другой организации или другого сервера");
  st.Links = std::move(links);
  st.FetchedAt = fetchedAt;
  st.orgKey_ = std::move(*key);
  st.revoked.insert(st.Bundle.Revoked.begin(), st.Bundle.Revoked.end());
  for (size_t i = 0; i < st.Bundle.Users.size(); ++i) {
    const BundleUser& u = st.Bundle.Users[i];
    if (!ValidUserName(u.UnixUser)) continue;
    if (auto it = st.policy.find(u.UnixUser); it != st.policy.end())
      it->second = stricterPolicy(it->second, u.Policy);
    else
      st.policy.emplace(u.UnixUser, u.Policy);
    auto& docs = (*st.users_)[u.UnixUser].docs;
    for (size_t d = 0; d < u.Certs.size(); ++d) docs.emplace_back(i, d);
  }
  return st;
}

Policy stricterPolicy(const Policy& a, const Policy& b) {
  Policy m = a;
  if (numberMatchingRank(b.NumberMatching) > numberMatchingRank(a.NumberMatching))
    m.NumberMatching = b.NumberMatching;
  m.Number = mergeNumber(a.Number, b.Number);
  m.Offline = a.Offline && b.Offline;
  if (b.TimeoutSeconds > 0 && (a.TimeoutSeconds == 0 || a.TimeoutSeconds > b.TimeoutSeconds))
    m.TimeoutSeconds = b.TimeoutSeconds;
  m.NoPhone = a.NoPhone && b.NoPhone;
  return m;
}

std::string encodeBundleCache(const bundleCache& cache) {
  std::string out = core::Sprintf("{\"fetched_at\":%d,\"sync\":{\"bundle\":", cache.FetchedAt);
  out += core::json::Encode(cache.Sync.Bundle);
  out += ",\"links\":{";
  bool first = true;
  for (const auto& [id, link] : cache.Sync.Links) {
    if (!first) out += ',';
    first = false;
    out += core::json::Encode(id);
    out += ':';
    out += core::json::Encode(link);
  }
  out += "}}}";
  return out;
}

core::Result<bundleCache> readBundleCache(const std::string& path, core::FileIdentity* identity) {
  bundleCache cache;
  {
    core::FileIdentity ignored;
    auto data = core::ReadFile(path, identity ? *identity : ignored);
    if (!data) return core::Fail(data.error());
    if (auto r = core::json::DecodeInto(*data, cache); !r)
      return core::Fail(core::Errorf("%s: %w", path, r.error()));
  }
  return cache;
}

namespace {

// Reads, decodes and verifies the cache file at path; null when there is none. identity, when
// given, receives the identity of the file read.
core::Result<std::shared_ptr<const PortalState>> readPortalState(const PortalConfig& portal,
                                                                 const std::string& path,
                                                                 core::FileIdentity* identity) {
  auto cache = readBundleCache(path, identity);
  if (!cache) {
    if (core::Is(cache.error(), core::ErrNotExist)) return nullptr;
    return core::Fail(cache.error());
  }
  auto st = openBundle(portal, std::move(cache->Sync.Bundle), std::move(cache->Sync.Links),
                       cache->FetchedAt);
  if (!st) return core::Fail(st.error());
  return std::make_shared<const PortalState>(std::move(*st));
}

}  // namespace

core::Result<std::shared_ptr<const PortalState>> PortalCache::Load(const PortalConfig& portal,
                                                                   const std::string& path) {
  std::lock_guard lock(mu_);
  auto now = core::StatFile(path);
  if (!now) {
    if (core::Is(now.error(), core::ErrNotExist)) return nullptr;
    return core::Fail(now.error());
  }
  if (last_ && last_->file == *now && last_->path == path && last_->orgKey == portal.OrgKey &&
      last_->orgID == portal.OrgID && last_->serverID == portal.ServerID)
    return last_->state;
  last_.reset();
  core::FileIdentity read;
  auto st = readPortalState(portal, path, &read);
  if (!st || !*st) return st;
  last_ = entry{path, portal.OrgKey, portal.OrgID, portal.ServerID, read, *st};
  return *st;
}

core::Result<std::shared_ptr<const PortalState>> LoadPortalState(Config& config, int64_t) {
  if (!config.Portal) return nullptr;
  if (config.portalState) return config.portalState;
  auto st = config.portalCache ? config.portalCache->Load(*config.Portal, config.bundlePath())
                               : readPortalState(*config.Portal, config.bundlePath(), nullptr);
  if (!st) return core::Fail(st.error());
  config.portalState = *st;
  return config.portalState;
}

core::Result<std::shared_ptr<const PortalState>> Sync(const core::Context& ctx, Config& config,
                                                      std::string_view version, int64_t now,
                                                      const Locations& where) {
  if (!config.Portal) return core::Fail("сервер не подключён к порталу (quilo join)");
  const PortalConfig& portal = *config.Portal;
  SyncResponse answer;
  ExtraHeaders headers{{"X-Quilo-Version", std::string(version)},
                       {"X-Quilo-Mode", AppliedMode(where)}};
  if (auto r = newPortalHTTP(portal.URL)
                   .do_<int, SyncResponse>(ctx, "GET", "/v1/agent/sync", portal.ServerToken,
                                           nullptr, &answer, headers);
      !r)
    return core::Fail(r.error());
  auto fresh = openBundle(portal, answer.Bundle, answer.Links, now);
  if (!fresh) return core::Fail(fresh.error());

  config.portalState.reset();
  auto cached = LoadPortalState(config, now);
  if (cached && *cached && fresh->Bundle.Seq < (*cached)->Bundle.Seq)
    return core::Fail(
        core::Errorf("портал прислал пакет старее закэшированного (%d < %d) — не принимаю",
                     fresh->Bundle.Seq, (*cached)->Bundle.Seq));

  std::string text = encodeBundleCache(bundleCache{now, std::move(answer)});
  if (auto r = core::mkdirAll(config.RuntimeDir, 0700); !r) return core::Fail(r.error());
  if (auto r = core::writeFileAtomic(config.bundlePath(), text, 0600); !r)
    return core::Fail(r.error());
  config.portalState = std::make_shared<const PortalState>(std::move(*fresh));
  return config.portalState;
}

void MaybeSync(const core::Context& ctx, Config& config, std::string_view version, int64_t now,
               const std::function<void(const std::string&)>& log, const Locations& where) {
  if (!config.Portal) return;
  if (auto st = LoadPortalState(config, now);
      st && *st && now - (*st)->FetchedAt < kBundleFreshSeconds)
    return;
  core::Context limited = ctx.WithTimeout(kLogonSyncLimit);
  config.portalState.reset();
  if (auto r = Sync(limited, config, version, now, where); !r) {
    if (log) log(core::Sprintf("portal sync: %v (using cached bundle)", r.error()));
    config.portalOffline = true;
    return;
  }
  if (auto r = FlushEvents(limited, config); !r && log)
    log(core::Sprintf("portal events: %v", r.error()));
}

namespace {

// The loaded state and the user's policy, as portalDevices takes them before it builds the
// phones: none without a state or a policy; the machine's offline key is checked too.
struct userEntry {
  std::shared_ptr<const PortalState> state;
  const Policy* policy = nullptr;
  std::string offlinePriv;
};
core::Result<userEntry> loadUser(Config& config, std::string_view user, int64_t now) {
  auto st = LoadPortalState(config, now);
  if (!st) return core::Fail(st.error());
  userEntry u;
  if (!*st) return u;
  u.policy = (*st)->PolicyOf(user);
  if (!u.policy) return u;
  u.state = *st;
  auto priv = offlinePriv(*config.Portal);
  if (!priv) return core::Fail(core::Errorf("офлайн-ключ сервера: %w", priv.error()));
  u.offlinePriv = std::move(*priv);
  return u;
}

}  // namespace

std::optional<std::string> PortalState::OfflineSecret(const PortalConfig& portal,
                                                      std::string_view priv,
                                                      const protocol::Cert& c) const {
  std::string key = c.ID + "\n" + portal.OfflineKey + "\n" + portal.OrgID + "\n" + portal.ServerID;
  {
    std::lock_guard lock(secrets_->mu);
    if (auto it = secrets_->byKey.find(key); it != secrets_->byKey.end()) return it->second;
  }
  std::optional<std::string> secret;
  if (auto s = protocol::PortalOfflineSecret(std::string(priv), c.OfflineKey, portal.OrgID,
                                             portal.ServerID, c.ID))
    secret = core::Base64Encode(*s);
  std::lock_guard lock(secrets_->mu);
  secrets_->byKey.emplace(std::move(key), secret);
  return secret;
}

core::Result<UserPhones> portalDevices(Config& config, std::string_view user, int64_t now) {
  auto u = loadUser(config, user, now);
  if (!u) return core::Fail(u.error());
  if (!u->policy) return UserPhones{};
  const PortalState& state = *u->state;
  const PortalConfig& portal = *config.Portal;

  UserPhones out;
  out.policy = *u->policy;
  for (const protocol::Cert& c : state.Certs(user, now)) {
    auto link = state.Links.find(c.ID);
    if (link == state.Links.end() || !link->second.LinkToken.starts_with(link->second.LinkID + "."))
      continue;
    Enrollment e;
    e.LinkID = link->second.LinkID;
    e.LinkToken = link->second.LinkToken;
    e.PublicKey = c.PublicKey;
    e.DeviceName = c.DeviceName;
    e.PairedAt = c.IssuedAt;
    e.CertID = c.ID;
    e.ServerName = protocol::PortalOfflineServerName(user, portal.ServerID);
    if (out.policy->Offline)
      e.OfflineSecret = state.OfflineSecret(portal, u->offlinePriv, c).value_or("");
    out.phones.push_back(std::move(e));
  }
  return out;
}

core::Result<std::vector<Enrollment>> Devices(Config& config, std::string_view user, int64_t now) {
  if (config.Portal) {
    auto d = portalDevices(config, user, now);
    if (!d) return core::Fail(d.error());
    return std::move(d->phones);
  }
  auto f = config.LoadUser(user);
  if (!f) return core::Fail(f.error());
  return std::move(f->Devices);
}

std::vector<std::string> LocalPairings(const Config& config) {
  std::vector<std::string> out;
  auto users = config.Users();
  if (!users) return out;
  for (const std::string& u : *users) {
    auto f = config.LoadUser(u);
    if (f && !f->Devices.empty()) out.push_back(u);
  }
  return out;
}

PolicyConfig withPortalPolicy(Config& config, std::string_view user, int64_t now) {
  auto u = loadUser(config, user, now);  // the policy needs none of the phones' keys
  if (!u || !u->policy) return PolicyConfig{config, std::nullopt};
  PolicyConfig out{config, *u->policy};
  const Policy& p = *u->policy;
  if (!p.Number.empty())
    out.config.NumberMatching = p.Number;
  else if (!p.NumberMatching.empty())
    out.config.NumberMatching = p.NumberMatching;
  if (!p.Offline) out.config.Offline = "deny";
  if (p.TimeoutSeconds > 0) out.config.TimeoutSeconds = p.TimeoutSeconds;
  return out;
}

bool PortalReachable(const Config& config) { return config.Portal && !config.portalOffline; }

}  // namespace quilo::agent
