// Policy bundles in process: opening and checking a signed bundle, the policy merge, the
// phones and effective settings of a user, and the cache file.
#include "agent/bundle.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "agent/bundle_test_fixture.h"
#include "agent/portal.h"
#include "core/encoding.h"
#include "core/files.h"
#include "protocol/codes.h"
#include "testing/testing.h"

namespace quilo::agent {
namespace {

// A fixed base for the times handed to the agent's functions, so results at the edges of a
// validity period do not depend on the machine's clock.
constexpr int64_t T0 = 1'800'000'000;

// Keeps the order, since the tests also expect certificates in the order of the bundle's entries.
std::vector<std::string> ids(const std::vector<protocol::Cert>& certs) {
  std::vector<std::string> out;
  for (const auto& c : certs) out.push_back(c.ID);
  return out;
}

class BundleTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  test::Org org = test::TestOrg();
  // A template that tests copy. Lookups store the loaded state on the record they get, so a fresh
  // copy is what forces the next read of the file. It must be declared after dir, which its
  // initialiser uses.
  Config base = [this] {
    Config c;
    c.RelayURL = "https://relay.example.com";
    c.RuntimeDir = dir.Join("state");
    c.StateDir = dir.Join("users");
    c.Portal = test::NewMembership();
    return c;
  }();

  // The change is applied before signing, so an altered certificate still has a valid signature
  // and is refused for the altered field, not for a broken signature.
  protocol::SignedDoc cert(const std::string& id, const std::string& userID,
                           std::function<void(protocol::Cert&)> change = nullptr) {
    protocol::Cert c = test::NewCert(id, userID, T0);
    if (change) change(c);
    return org.DocOf("cert", c);
  }
  static BundleUser user(std::string unixUser, std::string userID, Policy p,
                         std::vector<protocol::SignedDoc> certs = {}) {
    return BundleUser{std::move(unixUser), std::move(userID), std::move(p), std::move(certs)};
  }
  // A token must start with its link ID and a dot to be accepted: certificate a1 gets link L-a1
  // and token L-a1.secret.
  static std::map<std::string, LinkCred> linksFor(const std::vector<std::string>& certIDs) {
    std::map<std::string, LinkCred> links;
    for (const auto& id : certIDs) links[id] = LinkCred{"L-" + id, "L-" + id + ".secret"};
    return links;
  }
  // Writes what a sync would leave behind, signed by the test organisation. The directory is
  // created first because the fixture only names it, and a failed write ends in value() instead of
  // passing unnoticed.
  void writeCache(const AgentBundle& b, const std::map<std::string, LinkCred>& links,
                  int64_t fetchedAt = T0) {
    core::mkdirAll(base.RuntimeDir).value();
    core::writeFileAtomic(base.bundlePath(),
                          test::CacheText(org.DocOf("agent-bundle", b), links, fetchedAt), 0600)
        .value();
  }
};

TEST(StricterPolicy, FieldByField) {
  // One argument feeds two fields: nm is the number matching, and with a prefix the login mode, so
  // the login modes of the two sides differ wherever their number matching does.
  auto p = [](std::string nm, std::string number, bool offline, int64_t timeout, bool noPhone) {
    Policy x;
    x.LoginMode = "mode-" + nm;
    x.NumberMatching = nm;
    x.Number = number;
    x.Offline = offline;
    x.TimeoutSeconds = timeout;
    x.NoPhone = noPhone;
    return x;
  };
  // Two policies and the merge expected of them. The odd and empty values pin what happens with
  // settings outside the known ones: in those rows the first policy's value stays.
  struct Case {
    Policy a, b;
    std::string numberMatching, number;
    bool offline;
    int64_t timeout;
    bool noPhone;
  } cases[] = {
      {p("never", "", true, 0, true), p("auto", "", false, 30, true), "auto", "", false, 30, true},
      {p("always", "ssh", true, 30, true), p("auto", "sudo", true, 0, false), "always", "always",
       true, 30, false},
      {p("auto", "", true, 60, false), p("never", "ssh", true, 20, false), "auto", "ssh", true, 20,
       false},
      {p("", "sudo", false, 20, false), p("odd", "", true, 60, true), "", "sudo", false, 20, false},
      {p("odd", "never", true, 0, false), p("never", "odd", true, -5, false), "odd", "never", true,
       0, false},
      {p("auto", "always", true, 0, false), p("always", "never", true, 0, false), "always",
       "always", true, 0, false},
      {p("auto", "ssh", true, 0, false), p("auto", "ssh", true, 0, false), "auto", "ssh", true, 0,
       false},
  };
  for (const auto& c : cases) {
    // The first row gives "auto" over "never", offline off because one side forbids it, timeout 30
    // because 0 means unset, and NoPhone on because both sides have it. In the second, the scopes
    // "ssh" and "sudo" combine to "always" and NoPhone is off as one side lacks it. Of the
    // timeouts 60 and 20 the shorter wins, while -5 against 0 counts as no limit and leaves 0.
    Policy m = stricterPolicy(c.a, c.b);
    std::string name = core::json::Encode(c.a) + " + " + core::json::Encode(c.b);
    // The login mode is not merged: it is taken from the first policy whatever the second says.
    EXPECT_EQ(m.LoginMode, c.a.LoginMode) << name;
    EXPECT_EQ(m.NumberMatching, c.numberMatching) << name;
    EXPECT_EQ(m.Number, c.number) << name;
    EXPECT_EQ(m.Offline, c.offline) << name;
    EXPECT_EQ(m.TimeoutSeconds, c.timeout) << name;
    EXPECT_EQ(m.NoPhone, c.noPhone) << name;
  }
}

// Every test a certificate must pass, on a bundle whose users are checked on demand, with the
// same outcome as checking all of them at once.
TEST_F(BundleTest, UsableCertificates) {
  AgentBundle b = test::NewBundle(5, T0);
  b.Revoked = {"revoked"};
  Policy on, off;
  on.Offline = true;
  off.TimeoutSeconds = 30;
  // Apart from "ok" and "ahead200", each certificate in alice's first entry breaks one rule:
  // revoked, expired exactly at T0, issued too far ahead, wrong organisation, wrong user, wrong
  // key, wrong document kind, undecodable, or signed text that is not a certificate object. One
  // bad certificate must not spoil its neighbours.
  b.Users = {
      user("alice", "u-1", on,
           {cert("ok", "u-1"), cert("revoked", "u-1"),
            cert("expired", "u-1", [](protocol::Cert& c) { c.ExpiresAt = T0; }),
            cert("ahead200", "u-1", [](protocol::Cert& c) { c.IssuedAt = T0 + 200; }),
            cert("ahead400", "u-1", [](protocol::Cert& c) { c.IssuedAt = T0 + 400; }),
            cert("other-org", "u-1", [](protocol::Cert& c) { c.OrgID = "org-2"; }),
            cert("other-user", "u-2"),
            test::OtherOrg().DocOf("cert", test::NewCert("other-key", "u-1", T0)),
            org.DocOf("agent-bundle", test::NewCert("kind", "u-1", T0)),
            protocol::SignedDoc{"cert", "!!", "!!"}, org.Doc("cert", "[1]")}),
      user("bob", "u-2", on, {cert("bob1", "u-2")}),
      // A second entry of alice with another portal user: its certificates add up, and the
      // stricter of the two policies applies.
      user("alice", "u-3", off, {cert("alice-u3", "u-3"), cert("alice-u1", "u-1")}),
      user("../evil", "u-4", on, {cert("evil", "u-4")}),
      user("carol", "u-5", on),
  };
  auto lazy = openBundle(*base.Portal, org.DocOf("agent-bundle", b), {}, T0 - 5);
  ASSERT_TRUE(lazy.has_value()) << lazy.error().Message();
  // Both entries of alice contribute, in bundle order. A certificate is checked against the user
  // ID of its own entry, so alice-u1, issued for u-1 but listed under u-3, is dropped.
  EXPECT_EQ(ids(lazy->Certs("alice", T0)), (std::vector<std::string>{"ok", "ahead200", "alice-u3"}));
  EXPECT_EQ(ids(lazy->Certs("bob", T0)), std::vector<std::string>{"bob1"});
  ASSERT_NE(lazy->PolicyOf("alice"), nullptr);
  // The merge of her two policies: offline on and off gives off, and the unset timeout yields to
  // 30.
  EXPECT_FALSE(lazy->PolicyOf("alice")->Offline);
  EXPECT_EQ(lazy->PolicyOf("alice")->TimeoutSeconds, 30);
  EXPECT_TRUE(lazy->PolicyOf("bob")->Offline);
  EXPECT_TRUE(lazy->Certs("carol", T0).empty());
  // An entry whose name could step out of a directory is dropped whole, certificates and policy
  // alike.
  EXPECT_TRUE(lazy->Certs("../evil", T0).empty());
  EXPECT_EQ(lazy->PolicyOf("../evil"), nullptr);
  EXPECT_TRUE(lazy->Certs("nobody", T0).empty());
  EXPECT_EQ(lazy->FetchedAt, T0 - 5);
  EXPECT_TRUE(lazy->revoked.contains("revoked"));

  // Opened a second time so that AllCerts starts without the results that the lookups above left
  // in lazy.
  auto eager = openBundle(*base.Portal, org.DocOf("agent-bundle", b), {}, T0 - 5);
  ASSERT_TRUE(eager.has_value());
  auto all = eager->AllCerts(T0);
  // carol is present although she has no certificates, while the refused name is missing.
  EXPECT_EQ((std::set<std::string>{"alice", "bob", "carol"}), [&] {
    std::set<std::string> users;
    for (const auto& [u, _] : all) users.insert(u);
    return users;
  }());
  for (const auto& [u, certs] : all) {
    EXPECT_EQ(ids(certs), ids(lazy->Certs(u, T0))) << u;
    EXPECT_EQ(core::json::Encode(certs), core::json::Encode(lazy->Certs(u, T0))) << u;
  }

  // Validity is judged at the time asked about, also after the other tests were made and kept.
  EXPECT_EQ(ids(lazy->Certs("alice", T0 - 250)),
            (std::vector<std::string>{"ok", "expired", "alice-u3"}));
  EXPECT_EQ(ids(lazy->Certs("alice", T0)), (std::vector<std::string>{"ok", "ahead200", "alice-u3"}));
}

TEST_F(BundleTest, BundleRefusals) {
  AgentBundle good = test::NewBundle(1, T0);
  auto otherServer = good;
  otherServer.ServerID = "srv-2";
  auto otherOrg = good;
  otherOrg.OrgID = "org-2";
  PortalConfig damagedKey = *base.Portal;
  // Valid Base64 of 31 bytes, so decoding succeeds and the key is refused for what it decodes to.
  damagedKey.OrgKey = core::Base64Encode(std::string(31, 'k'));
  auto tampered = org.DocOf("agent-bundle", good);
  // The payload is swapped after signing for another well-formed bundle. It names a different
  // server, yet the expected message is about the signature: the content must not be judged before
  // the signature holds.
  tampered.Payload = core::Base64Encode(core::json::Encode(otherServer));
  struct Case {
    std::string name;
    PortalConfig portal;
    protocol::SignedDoc doc;
    std::string want;
  } cases[] = {
      {"damaged organisation key", damagedKey, org.DocOf("agent-bundle", good),
       "ключ организации в конфиге повреждён"},
      {"other signer", *base.Portal, test::OtherOrg().DocOf("agent-bundle", good),
       "пакет портала: подпись ключа организации не сходится"},
      {"changed payload", *base.Portal, tampered,
       "пакет портала: подпись ключа организации не сходится"},
      {"certificate kind", *base.Portal, org.DocOf("cert", good),
       "пакет портала: ожидался документ \"agent-bundle\", получен \"cert\""},
      {"not JSON", *base.Portal, org.Doc("agent-bundle", "{\"seq\":"), "пакет портала: json: "},
      {"wrong type", *base.Portal, org.Doc("agent-bundle", R"({"seq":"7"})"),
       "пакет портала: json: cannot unmarshal string into field seq of type integer"},
      {"other server", *base.Portal, org.DocOf("agent-bundle", otherServer),
       "пакет портала выписан для другой организации или другого сервера"},
      {"other organisation", *base.Portal, org.DocOf("agent-bundle", otherOrg),
       "пакет портала выписан для другой организации или другого сервера"},
  };
  // The expected texts are compared as prefixes because JSON errors go on with the parser's own
  // details.
  for (const auto& c : cases) {
    auto r = openBundle(c.portal, c.doc, {}, T0);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << c.name << ": " << r.error().Message();
  }
}

TEST_F(BundleTest, PortalPhonesAndPolicy) {
  AgentBundle b = test::NewBundle(3, T0);
  Policy offline, strict;
  offline.Offline = true;
  offline.NumberMatching = "always";
  offline.TimeoutSeconds = 25;
  strict.Number = "sudo";
  b.Users = {
      user("alice", "u-1", offline, {cert("a1", "u-1"), cert("a2", "u-1"), cert("a3", "u-1")}),
      user("bob", "u-2", strict, {cert("b1", "u-2")})};
  // a2 is left out on purpose: a valid certificate without a link gives no phone, since there
  // would be nothing to reach it through.
  auto links = linksFor({"a1", "a3", "b1"});
  links["a3"].LinkToken = "X-a3.secret";  // not prefixed by its link ID and a dot
  writeCache(b, links);

  Config c = base;
  auto alice = portalDevices(c, "alice", T0);
  ASSERT_TRUE(alice.has_value()) << alice.error().Message();
  ASSERT_EQ(alice->phones.size(), 1u);  // a2 has no link, a3 a foreign token
  const Enrollment& e = alice->phones[0];
  EXPECT_EQ(e.LinkID, "L-a1");
  EXPECT_EQ(e.LinkToken, "L-a1.secret");
  EXPECT_EQ(e.CertID, "a1");
  EXPECT_EQ(e.PublicKey, test::kPhoneKey);
  EXPECT_EQ(e.DeviceName, "Phone a1");
  EXPECT_EQ(e.PairedAt, T0 - 3600);
  EXPECT_EQ(e.ServerName, "alice@srv-1");
  // The secret is derived from the server's private and the phone's public offline key and bound
  // to the organisation, server and certificate IDs. A change in any of these arguments would
  // break the match with the enrollment.
  auto secret = protocol::PortalOfflineSecret(
      test::kServerOfflinePriv, core::Base64Encode(test::kPhoneOfflinePub), "org-1", "srv-1", "a1");
  EXPECT_EQ(e.OfflineSecret, core::Base64Encode(secret.value()));
  EXPECT_EQ(alice->policy, offline);

  auto bob = portalDevices(c, "bob", T0);
  ASSERT_EQ(bob->phones.size(), 1u);
  EXPECT_EQ(bob->phones[0].OfflineSecret, "");  // offline logon not allowed

  // A user the bundle does not list is no error; the absent policy is what sets this result apart
  // from a listed user without phones.
  auto nobody = portalDevices(c, "nobody", T0);
  ASSERT_TRUE(nobody.has_value());
  EXPECT_TRUE(nobody->phones.empty());
  EXPECT_FALSE(nobody->policy.has_value());
  EXPECT_EQ(Devices(c, "alice", T0)->size(), 1u);

  // Effective settings: Number wins over NumberMatching; offline logon off means "deny".
  base.NumberMatching = "never";
  base.Offline = "challenge";
  base.TimeoutSeconds = 90;
  Config fresh = base;
  auto forAlice = withPortalPolicy(fresh, "alice", T0);
  // alice's policy has no Number, so its NumberMatching replaces "never". Offline logon is
  // allowed, which leaves the machine's "challenge", and 25 seconds is shorter than 90.
  EXPECT_EQ(forAlice.config.NumberMatching, "always");
  EXPECT_EQ(forAlice.config.Offline, "challenge");
  EXPECT_EQ(forAlice.config.TimeoutSeconds, 25);
  EXPECT_EQ(forAlice.config.portalState, fresh.portalState);  // shares the loaded state
  auto forBob = withPortalPolicy(fresh, "bob", T0);
  EXPECT_EQ(forBob.config.NumberMatching, "sudo");
  EXPECT_EQ(forBob.config.Offline, "deny");
  // bob's policy sets no timeout, and 0 must not override the machine's 90 seconds.
  EXPECT_EQ(forBob.config.TimeoutSeconds, 90);
  auto forNobody = withPortalPolicy(fresh, "nobody", T0);
  EXPECT_FALSE(forNobody.policy.has_value());
  EXPECT_EQ(forNobody.config.NumberMatching, "never");

  // A damaged machine offline key fails the phones of a listed user.
  Config broken = base;
  broken.Portal->OfflineKey = "!!";
  auto r = portalDevices(broken, "alice", T0);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("офлайн-ключ сервера: ")) << r.error().Message();
}

TEST_F(BundleTest, CacheFile) {
  // Joined without a cache: no phones and no error, for any user.
  Config c = base;
  // A successful result holding null means that there is no cache, which callers must tell apart
  // from an error before they use the state.
  EXPECT_EQ(LoadPortalState(c, T0).value(), nullptr);
  EXPECT_TRUE(Devices(c, "alice", T0).value().empty());

  AgentBundle b = test::NewBundle(9, T0);
  b.Users = {user("alice", "u-1", Policy{}, {cert("a1", "u-1")})};
  writeCache(b, linksFor({"a1"}), T0 - 30);
  // Copied again to drop whatever the earlier lookups stored on c.
  c = base;
  auto st = LoadPortalState(c, T0);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  ASSERT_NE(*st, nullptr);
  EXPECT_EQ((*st)->Bundle.Seq, 9);
  EXPECT_EQ((*st)->FetchedAt, T0 - 30);
  // Kept on the record: the file is not read again.
  std::filesystem::remove(core::ToPath(base.bundlePath()));
  // The same pointer although the file is gone, so the answer came from the record.
  EXPECT_EQ(LoadPortalState(c, T0).value(), *st);
  EXPECT_EQ(Devices(c, "alice", T0)->size(), 1u);

  const std::string path = base.bundlePath();
  auto signedText = test::CacheText(org.DocOf("agent-bundle", b), linksFor({"a1"}), T0);
  std::string flipped = signedText;
  // The searched text is 11 characters long, so offset 20 is the tenth character of the payload.
  // Flipping its lowest bit may give another Base64 character or an invalid one, and the expected
  // prefix fits either failure.
  flipped[flipped.find("\"payload\":\"") + 20] ^= 1;
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"truncated", signedText.substr(0, signedText.size() / 2), path + ": json: "},
      {"not an object", "[]", path + ": json: cannot unmarshal array into a value of type object"},
      {"changed bundle", flipped, "пакет портала: "},
  };
  // Errors in the file's own JSON name its path, while errors in the signed bundle inside it do
  // not.
  for (const auto& k : cases) {
    testing::WriteFile(core::ToPath(path), k.text);
    Config fresh = base;
    auto r = Devices(fresh, "alice", T0);
    ASSERT_FALSE(r.has_value()) << k.name;
    EXPECT_TRUE(r.error().Message().starts_with(k.want)) << k.name << ": " << r.error().Message();
  }

  // Not joined: no state, and Devices reads the pairing file.
  Config standalone = base;
  standalone.Portal.reset();
  EXPECT_EQ(LoadPortalState(standalone, T0).value(), nullptr);
  // A standalone machine has no portal to reach. A joined one counts as reachable until a sync on
  // that record has failed.
  EXPECT_FALSE(PortalReachable(standalone));
  EXPECT_TRUE(PortalReachable(base));
}

TEST_F(BundleTest, StandaloneDevicesAndLocalPairings) {
  Config c = base;
  c.Portal.reset();
  Enrollment phone;
  phone.LinkID = "L1";
  phone.LinkToken = "L1.t";
  // bob is saved first to show that LocalPairings sorts its answer.
  c.SaveUser(UserFile{"bob", {phone}}).value();
  // The same phone twice: entries of the pairing file are returned as they stand, so Devices
  // reports two.
  c.SaveUser(UserFile{"alice", {phone, phone}}).value();
  core::mkdirAll(c.StateDir).value();
  testing::WriteFile(core::ToPath(core::JoinPath(c.StateDir, "empty.json")),
                     R"({"user":"empty","devices":[]})");
  testing::WriteFile(core::ToPath(core::JoinPath(c.StateDir, "broken.json")), "{");
  // Users without devices are left out, and one unreadable file does not hide the others. Asked
  // for that user directly, Devices does report the error.
  EXPECT_EQ(LocalPairings(c), (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(Devices(c, "alice", T0)->size(), 2u);
  EXPECT_TRUE(Devices(c, "nobody", T0)->empty());
  EXPECT_FALSE(Devices(c, "broken", T0).has_value());
  // A state directory that does not exist means no pairings, not a failure.
  c.StateDir = dir.Join("missing");
  EXPECT_TRUE(LocalPairings(c).empty());
}

TEST_F(BundleTest, CacheEncodingIsTheCompactJSON) {
  // encodeBundleCache must give the same bytes as the general encoder. The angle brackets, the
  // ampersand and the accented letter are characters that JSON encoders may escape differently.
  bundleCache cache{T0, SyncResponse{org.DocOf("agent-bundle", test::NewBundle(1, T0)),
                                     {{"c<1>", {"L&1", "L&1.x"}}, {"c2", {"L2", "L2.\u00e9"}}}}};
  EXPECT_EQ(encodeBundleCache(cache), core::json::Encode(cache));
  // No links at all is the edge case for the separators and brackets around the list.
  cache.Sync.Links.clear();
  EXPECT_EQ(encodeBundleCache(cache), core::json::Encode(cache));
}

// Readers of the cache never see a partial file while it is replaced.
TEST_F(BundleTest, ReadersDuringReplacement) {
  AgentBundle b = test::NewBundle(1, T0);
  // Twenty signed users make the file longer, which gives a reader more chance to meet a
  // half-written one.
  for (int i = 0; i < 20; ++i)
    b.Users.push_back(user("user" + std::to_string(i), "u", Policy{}, {cert("c", "u")}));
  writeCache(b, linksFor({"c"}));
  // Each replacement writes the same bytes, so a failed read cannot be blamed on different
  // content.
  const std::string text = testing::ReadFile(core::ToPath(base.bundlePath()));
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, loads{0};
  {
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      // Only the readers are judged here: on Windows a replacement may be refused while a
      // reader has the file open, which a reader never notices. Such a refusal comes after a
      // second of retries, so a few replacements suffice (a hundred took two minutes under
      // Wine on a loaded machine).
      for (int i = 0; i < 20; ++i) (void)core::writeFileAtomic(base.bundlePath(), text, 0600);
      // Set whatever became of the writes; the readers loop on it, and the end of the block waits
      // for them.
      stop = true;
    });
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        while (!stop) {
          // A new copy each time, as a record that already holds the state would not open the file
          // again.
          Config c = base;
          auto st = LoadPortalState(c, T0);
          if (!st || !*st) ++failures;
          ++loads;
        }
      });
  }
  EXPECT_EQ(failures, 0);
  // Without a single load the zero failures above would prove nothing.
  EXPECT_GT(loads, 0);
}

// A group of a few hundred users makes a bundle far longer than 64 KiB. Loaded in a child
// process, so that a failure inside the crypto library cannot end the whole test run.
bool largeBundle = testing::RegisterChild("bundle-large", [](const std::vector<std::string>& a) {
  // The child has no fixture, so it builds the organisation, membership and directory itself. Its
  // exit code is the result: 0 for success, 1 for a failed lookup, 2 for a bundle that came out
  // too small.
  test::Org org = test::TestOrg();
  AgentBundle b = test::NewBundle(1, T0);
  for (int i = 0; i < 300; ++i) {
    std::string id = "c" + std::to_string(i);
    b.Users.push_back(
        BundleUser{"user" + std::to_string(i),
                   "u" + std::to_string(i),
                   Policy{},
                   {org.DocOf("cert", test::NewCert(id, "u" + std::to_string(i), T0))}});
  }
  Config c;
  c.RuntimeDir = a.at(0);
  c.Portal = test::NewMembership();
  core::mkdirAll(c.RuntimeDir).value();
  std::string text = test::CacheText(org.DocOf("agent-bundle", b), {{"c7", {"L7", "L7.t"}}}, T0);
  // Checks the test's own premise: at 262144 bytes or more the file is well past the 64 KiB in
  // question.
  if (text.size() < (256u << 10)) return 2;
  core::writeFileAtomic(c.bundlePath(), text, 0600).value();
  // Only certificate c7 has a link, so exactly one phone is expected for user7.
  auto phones = Devices(c, "user7", T0);
  return phones && phones->size() == 1 ? 0 : 1;
});

TEST_F(BundleTest, BundleLargerThan64KiBOpens) {
  EXPECT_EQ(testing::RunChild("bundle-large", {dir.Join("large")}), 0);
}

}  // namespace
}  // namespace quilo::agent

namespace quilo::agent {
namespace {

// A failed lookup gives an empty list, just like a user without phones, so tests that expect an
// error check the result itself.
std::vector<std::string> certIDs(const core::Result<std::vector<Enrollment>>& phones) {
  std::vector<std::string> out;
  if (phones)
    for (const auto& e : *phones) out.push_back(e.CertID);
  return out;
}

// The service keeps the verified bundle between logons: every record that loads through the
// same cache answers as a fresh load would at that record's own time, and a replaced, damaged
// or foreign file is judged again.
TEST_F(BundleTest, KeptBundleAnswersAsAFreshLoad) {
  auto kept = std::make_shared<PortalCache>();
  auto record = [&] {
    Config c = base;
    c.portalCache = kept;
    return c;
  };
  // Asked before a file exists. This null answer must not stick in the shared cache, or the bundle
  // written below would go unnoticed.
  Config none = record();
  EXPECT_EQ(LoadPortalState(none, T0).value(), nullptr);

  AgentBundle b = test::NewBundle(1, T0);
  b.Users = {user("alice", "u-1", Policy{},
                  {cert("a1", "u-1"),
                   cert("a2", "u-1", [](protocol::Cert& c) { c.ExpiresAt = T0 + 100; })})};
  writeCache(b, linksFor({"a1", "a2"}));
  Config first = record();
  auto state = LoadPortalState(first, T0).value();
  EXPECT_EQ(certIDs(Devices(first, "alice", T0)), (std::vector<std::string>{"a1", "a2"}));

  Config later = record();  // a logon after a2 expired: the same state, judged at its time
  // Equal pointers show that the bundle was not opened again. a2 expires at T0 + 100, so at T0 +
  // 200 the same state must still leave it out.
  EXPECT_EQ(LoadPortalState(later, T0 + 200).value(), state);
  EXPECT_EQ(certIDs(Devices(later, "alice", T0 + 200)), std::vector<std::string>{"a1"});

  b.Seq = 2;  // a sync replaced the file with a bundle that revokes a1
  b.Revoked = {"a1"};
  writeCache(b, linksFor({"a1", "a2"}));
  Config next = record();
  // The replaced file has to be noticed without any signal from the writer, and a new state takes
  // the place of the kept one.
  EXPECT_NE(LoadPortalState(next, T0).value(), state);
  EXPECT_EQ(certIDs(Devices(next, "alice", T0)), std::vector<std::string>{"a2"});

  testing::WriteFile(core::ToPath(base.bundlePath()), "[]");
  Config broken = record(), fresh = base;
  // With the kept bundle and without it the damage gives the same error; the last good bundle must
  // not be served in its place.
  auto viaCache = Devices(broken, "alice", T0), direct = Devices(fresh, "alice", T0);
  ASSERT_FALSE(viaCache.has_value());
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(viaCache.error().Message(), direct.error().Message());
  // The same bundle as before the damage: the error must not be remembered once the file is whole
  // again.
  writeCache(b, linksFor({"a1", "a2"}));
  Config repaired = record();
  EXPECT_EQ(certIDs(Devices(repaired, "alice", T0)), std::vector<std::string>{"a2"});

  Config otherServer = record();  // verified for another membership: judged on its own
  // The kept state was verified for srv-1. Handing it out unchecked would let a record of another
  // membership use phones that are not its own.
  otherServer.Portal->ServerID = "srv-2";
  auto foreign = LoadPortalState(otherServer, T0);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().Message(),
            "пакет портала выписан для другой организации или другого сервера");
}

}  // namespace
}  // namespace quilo::agent
