// Sync, the logon-time sync and the portal phones against the portal peer over loopback. The
// peer signs bundles and certificates with its own organisation key and derives offline codes
// on its own.
#include <gtest/gtest.h>

#include "agent/portal_test_fixture.h"

#include <chrono>
#include <thread>

#include "agent/bundle.h"
#include "agent/journal.h"
#include "agent/portal.h"
#include "agent/relay.h"
#include "core/encoding.h"
#include "core/files.h"
#include "protocol/codes.h"
#include "testing/peer.h"
#include "testing/testing.h"

namespace quilo::agent {
namespace {

using core::json::Value;
using namespace std::chrono_literals;

// Keeps the order of the certificates, so comparing two of these lists checks their sequence as
// well as their members.
std::vector<std::string> ids(const std::vector<protocol::Cert>& certs) {
  std::vector<std::string> out;
  for (const auto& c : certs) out.push_back(c.ID);
  return out;
}

// Whole seconds since the epoch, the unit in which the tests hand a time to the agent's functions.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Every test starts as a machine already joined to the portal. Tests call load() again whenever
// they need a record without bundle state, because Sync and the lookups leave the state they
// loaded on the record they are given.
class PortalSync : public PortalPeerTest {
 protected:
  // Read once per test, so offsets such as now - 120 and the exact comparisons with FetchedAt hold
  // however long the test runs.
  int64_t now = unixNow();
  std::vector<std::string> logged;

  void SetUp() override { joinPortal(); }
  std::string serverID() { return load().Portal->ServerID; }

  // The default policy allows offline logon, which is what gives a user's phones an offline
  // secret. The answer carries the user_id needed to delete the user later.
  Value addUser(const std::string& unixUser, Value policy = Value{{"offline", true}}) {
    return peer.control("POST", "portal/users", Value{{"unix_user", unixUser}, {"policy", policy}});
  }
  // Fields in extra travel with the request, so a test can ask for a certificate or link with one
  // property off, such as a shifted issued_at. extra is taken by value because unix_user is added
  // to it here.
  Value addDevice(const std::string& unixUser, Value extra = Value::object()) {
    extra["unix_user"] = unixUser;
    return peer.control("POST", "portal/devices", extra);
  }
  size_t requests(const std::string& endpoint) {
    return peer.control("GET", "requests?endpoint=" + endpoint)["requests"].size();
  }
  void fault(Value rule) { peer.control("POST", "faults", rule); }
  // The callback holds a pointer to the fixture and appends to logged, so it must not be used
  // after the test ends.
  std::function<void(const std::string&)> log() {
    return [this](const std::string& line) { logged.push_back(line); };
  }
  // The raw text of the cache file. Comparing it before and after a refused sync also catches a
  // changed fetch time, which a comparison of bundles would miss.
  std::string cacheText() { return testing::ReadFile(core::ToPath(load().bundlePath())); }
};

TEST_F(PortalSync, SyncVerifiesCachesAndSendsHeaders) {
  addUser("alice");
  Value dev = addDevice("alice");
  Config c = load();
  auto st = Sync(ctx, c, "0.3.0", now, where);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // Sync leaves on the record the very state it returns, so later lookups through c need no read
  // of the file.
  EXPECT_EQ(c.portalState, *st);
  EXPECT_EQ((*st)->Bundle.ServerID, serverID());
  EXPECT_EQ((*st)->Bundle.GroupName, "Тестовая группа");
  EXPECT_EQ(ids((*st)->Certs("alice", now)),
            std::vector<std::string>{dev["cert_id"].get<std::string>()});

  // The last entry is the request just made; earlier ones stay in the list.
  Value sent = peer.control("GET", "requests?endpoint=sync")["requests"].back()["headers"];
  EXPECT_EQ(sent["x-quilo-version"], "0.3.0");
  EXPECT_EQ(sent["x-quilo-mode"], "none");
  EXPECT_EQ(sent["authorization"], "Bearer " + c.Portal->ServerToken);
  // c was loaded before this call, yet the next sync must report the new mode: it is read from
  // where at each sync and not taken from the record.
  SetAppliedMode("password+phone", where).value();
  ASSERT_TRUE(Sync(ctx, c, "0.3.1", now, where).has_value());
  sent = peer.control("GET", "requests?endpoint=sync")["requests"].back()["headers"];
  EXPECT_EQ(sent["x-quilo-mode"], "password+phone");

  // The cache holds the answer and the fetch time, and a fresh record reads it back.
  auto cache = readBundleCache(c.bundlePath()).value();
  EXPECT_EQ(cache.FetchedAt, now);
  EXPECT_EQ(cache.Sync.Links.at(dev["cert_id"].get<std::string>()).LinkToken, dev["link_token"]);
  // This record has no state yet, so Devices has to open the cache file. The phone is then put
  // together from two parts of it: the link from the sync answer's links and the public key from
  // the signed certificate.
  Config fresh = load();
  auto phones = Devices(fresh, "alice", now);
  ASSERT_TRUE(phones.has_value()) << phones.error().Message();
  ASSERT_EQ(phones->size(), 1u);
  EXPECT_EQ((*phones)[0].LinkID, dev["link_id"]);
  EXPECT_EQ((*phones)[0].PublicKey, dev["public_key"]);
}

// The bundle number may stay equal or grow against the cached one but not fall, so an older signed
// bundle cannot bring back phones that a newer one dropped.
TEST_F(PortalSync, SequenceTest) {
  addUser("alice");
  peer.control("POST", "portal/bundle", Value{{"seq", 42}});
  Config c = load();
  // Dated 100 seconds back so that the second sync, with the same number 42, visibly moves
  // FetchedAt to now.
  ASSERT_TRUE(Sync(ctx, c, "v", now - 100, where).has_value());
  // The same number again is accepted and renews the fetch time.
  ASSERT_TRUE(Sync(ctx, c, "v", now, where).has_value());
  EXPECT_EQ(readBundleCache(c.bundlePath())->FetchedAt, now);

  peer.control("POST", "portal/bundle", Value{{"seq", 41}});
  const std::string before = cacheText();
  // A record without state: to compare 41 with 42 Sync must first load the cached bundle, which is
  // why d holds bundle 42 after the refusal. The time now + 5 would show up in the file if the
  // refused sync renewed it.
  Config d = load();
  auto r = Sync(ctx, d, "v", now + 5, where);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "портал прислал пакет старее закэшированного (41 < 42) — не принимаю");
  EXPECT_EQ(cacheText(), before);
  ASSERT_NE(d.portalState, nullptr);  // the cached state stays loaded
  EXPECT_EQ(d.portalState->Bundle.Seq, 42);

  // A machine that lost its cache takes any correctly signed bundle.
  std::filesystem::remove(core::ToPath(d.bundlePath()));
  // Loaded anew because d still carries the state with number 42; with neither file nor state
  // there is nothing to compare 41 against.
  Config e = load();
  ASSERT_TRUE(Sync(ctx, e, "v", now, where).has_value());
  EXPECT_EQ(e.portalState->Bundle.Seq, 41);
}

// The cases must run in this order. Settings made through portal/bundle stay in the peer, so a
// setup also clears what the one before it left: the foreign signer resets corrupt, the wrong kind
// resets sign_seed, and the error status restores the kind.
TEST_F(PortalSync, RefusedAnswersWriteNothing) {
  addUser("alice");
  Config first = load();
  ASSERT_TRUE(Sync(ctx, first, "v", now, where).has_value());
  const std::string before = cacheText();
  struct Case {
    std::string name;
    std::function<void()> setup;
    // The start of the expected message. An empty string matches any message, so the last case
    // asks just for a failure and an untouched cache.
    std::string want;
  } cases[] = {
      {"another server",
       [&] {
         peer.control("POST", "portal/bundle", Value{{"overrides", {{"server_id", "other"}}}});
       },
       "пакет портала выписан для другой организации или другого сервера"},
      {"another organisation",
       [&] {
         peer.control("POST", "portal/bundle", Value{{"overrides", {{"org_id", "org-2"}}}});
       },
       "пакет портала выписан для другой организации или другого сервера"},
      {"broken signature",
       [&] {
         peer.control("POST", "portal/bundle",
                      Value{{"overrides", Value::object()}, {"corrupt", "sig"}});
       },
       "пакет портала: подпись ключа организации не сходится"},
      {"foreign signer",
       [&] {
         peer.control("POST", "portal/bundle", Value{{"corrupt", ""}, {"sign_seed", "mallory"}});
       },
       "пакет портала: подпись ключа организации не сходится"},
      {"certificate kind",
       [&] {
         peer.control("POST", "portal/bundle", Value{{"sign_seed", ""}, {"kind", "cert"}});
       },
       "пакет портала: ожидался документ \"agent-bundle\", получен \"cert\""},
      {"error status",
       [&] {
         peer.control("POST", "portal/bundle", Value{{"kind", "agent-bundle"}});
         fault(
             Value{{"endpoint", "sync"}, {"status", 503}, {"error", "maintenance"}, {"count", 1}});
       },
       "relay: 503 maintenance"},
      {"not JSON",
       [&] {
         fault(Value{{"endpoint", "sync"},
                     {"status", 200},
                     {"body", "<html>"},
                     {"content_type", "text/html"},
                     {"count", 1}});
       },
       ""},
  };
  for (const auto& k : cases) {
    k.setup();
    Config c = load();
    auto r = Sync(ctx, c, "v", now, where);
    ASSERT_FALSE(r.has_value()) << k.name;
    EXPECT_TRUE(r.error().Message().starts_with(k.want)) << k.name << ": " << r.error().Message();
    EXPECT_EQ(cacheText(), before) << k.name;
  }
  // Without a membership there is no portal to ask, and Sync reports that as an error instead of
  // quietly doing nothing.
  Config standalone = load();
  standalone.Portal.reset();
  EXPECT_EQ(Sync(ctx, standalone, "v", now, where).error().Message(),
            "сервер не подключён к порталу (quilo join)");
}

TEST_F(PortalSync, RevocationAndRemovalTakeEffectAtTheNextBundle) {
  Value alice = addUser("alice");
  Value a1 = addDevice("alice"), a2 = addDevice("alice");
  Value bob = addUser("bob");
  addDevice("bob");
  Config c = load();
  ASSERT_TRUE(Sync(ctx, c, "v", now, where).has_value());
  EXPECT_EQ(Devices(c, "alice", now)->size(), 2u);

  peer.control("POST", "portal/revoke", Value{{"cert_id", a1["cert_id"]}});
  peer.control("DELETE", "portal/users/" + bob["user_id"].get<std::string>());
  // A new record, so the lookups below use the bundle this sync brings and not the state c loaded
  // with both phones.
  Config d = load();
  ASSERT_TRUE(Sync(ctx, d, "v", now, where).has_value());
  auto phones = Devices(d, "alice", now).value();
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_EQ(phones[0].CertID, a2["cert_id"]);
  // portalDevices tells a user missing from the bundle by the absent policy; a listed user without
  // phones would still have one.
  auto forBob = portalDevices(d, "bob", now).value();
  EXPECT_TRUE(forBob.phones.empty());
  EXPECT_FALSE(forBob.policy.has_value());
}

// With the service's kept bundle, what a sync of the loop writes is what the next logon sees.
TEST_F(PortalSync, KeptBundleFollowsTheSync) {
  addUser("alice");
  Value a1 = addDevice("alice"), a2 = addDevice("alice");
  // Stands for the cache that outlives single records in the service. Each record made below is
  // loaded anew and shares nothing but this pointer, so a logon can see the loop's result only
  // through it or the file.
  auto kept = std::make_shared<PortalCache>();
  auto record = [&] {
    Config c = load();
    c.portalCache = kept;
    return c;
  };
  Config loop = record();
  ASSERT_TRUE(Sync(ctx, loop, "v", now, where).has_value());
  Config logon = record();
  EXPECT_EQ(Devices(logon, "alice", now)->size(), 2u);

  peer.control("POST", "portal/revoke", Value{{"cert_id", a1["cert_id"]}});
  Config nextLoop = record();
  // If the kept bundle were not replaced along with the file, the next logon would still be
  // offered a1.
  ASSERT_TRUE(Sync(ctx, nextLoop, "v", now + 60, where).has_value());
  Config nextLogon = record();
  auto phones = Devices(nextLogon, "alice", now + 60).value();
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_EQ(phones[0].CertID, a2["cert_id"]);
}

// Of alice's eight devices two are usable. The others fail on a foreign link token, a missing
// link, an issue time 400 seconds ahead, another organisation, a foreign signature and a past
// expiry. The tolerated clock difference thus lies between 200 and 400 seconds.
TEST_F(PortalSync, PortalPhonesMatchThePeer) {
  addUser("alice");
  Value ok = addDevice("alice", Value{{"device_name", "Pixel"}});
  addDevice("alice", Value{{"link_token", "forged.token"}});
  addDevice("alice", Value{{"no_link", true}});
  addDevice("alice", Value{{"issued_at", now + 200}});
  addDevice("alice", Value{{"issued_at", now + 400}});
  addDevice("alice", Value{{"cert", {{"org_id", "org-2"}}}});
  addDevice("alice", Value{{"sign_seed", "mallory"}});
  addDevice("alice", Value{{"expires_at", now - 1}});
  addUser("bob", Value{{"offline", false}});
  addDevice("bob");
  Config c = load();
  ASSERT_TRUE(Sync(ctx, c, "v", now, where).has_value());
  auto phones = Devices(c, "alice", now).value();
  ASSERT_EQ(phones.size(), 2u);  // the one issued 200 seconds ahead is usable
  const Enrollment& e = phones[0];
  EXPECT_EQ(e.CertID, ok["cert_id"]);
  EXPECT_EQ(e.DeviceName, "Pixel");
  EXPECT_EQ(e.ServerName, "alice@" + serverID());

  // The offline secret is the one the phone derives: the peer's code for a challenge matches.
  Value code = peer.control("POST", "links/" + e.LinkID + "/offline_code",
                            Value{{"challenge", "7KQ2-M9XD"}});
  EXPECT_EQ(code["server_name"], e.ServerName);
  // The secret is stored in Base64 and must be decoded first. The code also depends on the server
  // name and link ID, so a mismatch in either would change it. The peer gets the challenge with
  // its dash, OfflineCode without.
  std::string secret = core::Base64Decode(e.OfflineSecret).value();
  EXPECT_EQ(protocol::OfflineCode(secret, "7KQ2M9XD", e.ServerName, e.LinkID), code["code"]);

  // With offline logon off the phone itself stays usable; it just gets no offline secret, and the
  // user's effective setting becomes "deny".
  auto bobPhones = Devices(c, "bob", now).value();
  ASSERT_EQ(bobPhones.size(), 1u);
  EXPECT_EQ(bobPhones[0].OfflineSecret, "");
  EXPECT_EQ(withPortalPolicy(c, "bob", now).config.Offline, "deny");
}

TEST_F(PortalSync, MaybeSyncFreshnessAndUpload) {
  addUser("alice");
  Config c = load();
  // Recorded before the sync so that the upload that follows a successful one has something to
  // send. The emptied events file below shows that sent events are removed.
  RecordEvent(c, LoginEvent{"e1", now, "alice", "console", "windows", "allow", "phone", "", "", ""})
      .value();
  MaybeSync(ctx, c, "v", now, log(), where);
  // The message after << is evaluated only when the check fails, and then logged has a first line.
  EXPECT_TRUE(logged.empty()) << logged[0];
  EXPECT_EQ(requests("sync"), 1u);
  EXPECT_EQ(peer.control("GET", "portal/events")["events"].size(), 1u);  // uploaded after it
  EXPECT_EQ(testing::ReadFile(core::ToPath(c.eventsPath())), "");

  // Within 60 seconds of the last fetch nothing goes to the portal, on any fresh record.
  for (int64_t at : {now, now + 59}) {
    // Each record is new, so freshness must come from the fetch time in the cache file: 59 seconds
    // is still fresh, 60 is not.
    Config d = load();
    MaybeSync(ctx, d, "v", at, log(), where);
  }
  EXPECT_EQ(requests("sync"), 1u);
  Config e = load();
  MaybeSync(ctx, e, "v", now + 60, log(), where);
  EXPECT_EQ(requests("sync"), 2u);
  EXPECT_TRUE(PortalReachable(e));
}

TEST_F(PortalSync, MaybeSyncFailureFallsBackToTheCache) {
  addUser("alice");
  addDevice("alice");
  Config c = load();
  // Fetched 120 seconds ago, past the 60-second limit, so MaybeSync has to contact the portal
  // instead of relying on the cache.
  ASSERT_TRUE(Sync(ctx, c, "v", now - 120, where).has_value());

  peer.control("POST", "stop", Value{{"mode", "reset"}});
  Config d = load();
  MaybeSync(ctx, d, "v", now, log(), where);
  peer.control("POST", "resume");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("portal sync: ")) << logged[0];
  EXPECT_TRUE(logged[0].ends_with(" (using cached bundle)")) << logged[0];
  EXPECT_TRUE(d.portalOffline);
  EXPECT_FALSE(PortalReachable(d));
  EXPECT_EQ(Devices(d, "alice", now)->size(), 1u);  // from the cache

  // A sync that succeeds but whose upload fails is logged as such.
  logged.clear();
  // The failed attempt did not renew the fetch time, so this record tries again at the same now
  // and reaches the upload step.
  Config e = load();
  RecordEvent(e, LoginEvent{"e1", now, "alice", "console", "windows", "allow", "", "", "", ""})
      .value();
  fault(Value{{"endpoint", "events"}, {"status", 500}, {"error", "down"}, {"count", 1}});
  MaybeSync(ctx, e, "v", now, log(), where);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "portal events: relay: 500 down");
  // The bundle itself arrived, so a failed upload must not mark the portal as offline.
  EXPECT_FALSE(e.portalOffline);
}

TEST_F(PortalSync, MaybeSyncGivesUpAfterFourSeconds) {
  addUser("alice");
  Config c = load();
  ASSERT_TRUE(Sync(ctx, c, "v", now - 120, where).has_value());
  fault(Value{{"endpoint", "sync"}, {"delay", 20}, {"count", 1}});
  Config d = load();
  auto start = std::chrono::steady_clock::now();
  MaybeSync(ctx, d, "v", now, log(), where);
  auto took = std::chrono::steady_clock::now() - start;
  // Well below the 20-second delay, so the call gave up by itself, with room for a slow machine.
  // The lower bound shows that it did wait and did not fail at once.
  EXPECT_LT(took, 15s);
  EXPECT_GE(took, 3s);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(d.portalOffline);
}

TEST_F(PortalSync, DamagedCacheIsReplacedByTheNextSync) {
  addUser("alice");
  addDevice("alice");
  Config c = load();
  ASSERT_TRUE(Sync(ctx, c, "v", now, where).has_value());
  // The list is built before the first pass, so the third text comes from the intact file. The
  // offset 7 is the length of "sig":" with its quotes, so four characters of the signature itself
  // are overwritten.
  for (std::string damage : {std::string("{\"fetched_at\":"), std::string("{}"),
                             cacheText().replace(cacheText().find("\"sig\":\"") + 7, 4, "AAAA")}) {
    testing::WriteFile(core::ToPath(c.bundlePath()), damage);
    Config d = load();
    // Either an error or an empty list will do; what must not come out of a damaged file is a
    // phone.
    EXPECT_FALSE(Devices(d, "alice", now).has_value() && !Devices(d, "alice", now)->empty())
        << damage;
    // The logon-time sync does not trust the damaged file and replaces it.
    Config e = load();
    // In the third text the fetch time is still now, so by age alone the file would count as fresh
    // and be kept. The bundle must therefore be verified before its age is trusted.
    MaybeSync(ctx, e, "v", now, log(), where);
    EXPECT_TRUE(logged.empty()) << logged[0];
    Config f = load();
    EXPECT_EQ(Devices(f, "alice", now)->size(), 1u) << damage;
  }
}

// Several logons and the sync loop sync at once, in threads and in a second process; every
// read of the cache meanwhile sees a whole, verified file.
bool syncer = testing::RegisterChild("bundle-sync", [](const std::vector<std::string>& a) {
  // The arguments are the config path and the root directory of the parent's test machine. Exit
  // code 1 means a failed sync, 2 a cache that could not be read or was absent.
  Locations where = Locations::Under(a.at(1));
  for (int i = 0; i < 15; ++i) {
    Config c = LoadConfig(a.at(0), where).value();
    if (!Sync(core::Context::Background(), c, "child", unixNow(), where)) return 1;
    Config d = LoadConfig(a.at(0), where).value();
    auto st = LoadPortalState(d, unixNow());
    if (!st || !*st) return 2;
  }
  return 0;
});

TEST_F(PortalSync, ConcurrentSyncsAndReads) {
  for (int i = 0; i < 30; ++i) addUser("user" + std::to_string(i));
  // Puts a cache in place before the threads start; a reader that found none would get a null
  // state and count it as a failure.
  Config first = load();
  ASSERT_TRUE(Sync(ctx, first, "v", now, where).has_value());
  testing::Child other("bundle-sync", {configPath, dir.Join("ProgramData")});
  // Threads count failures here and the test judges the sum after the block below, whose end joins
  // them.
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          Config c = load();
          if (!Sync(ctx, c, "v", unixNow(), where)) ++failures;
        }
      });
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 40; ++i) {
          Config c = load();
          auto st = LoadPortalState(c, unixNow());
          // Thirty users give thirty policies, so a smaller number would mean an incomplete
          // bundle. The earlier conditions guard the dereference.
          if (!st || !*st || st->get()->policy.size() != 30) ++failures;
        }
      });
  }
  EXPECT_EQ(other.Wait(), 0);
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace quilo::agent
