// The user lines of the status command: phone counts from the bundle's certificates, and the
// same lines, in the same order, whether rendered on one task or on many.
#include <gtest/gtest.h>

#include <set>

#include "agent/bundle_test_fixture.h"
#include "core/files.h"
#include "quilo/program.h"
#include "testing/testing.h"

namespace quilo::cmd {
namespace {

using namespace agent;

// A fixed time in Unix seconds, passed to both the cache and the rendering, so that expiry does
// not depend on the day the tests run.
constexpr int64_t kNow = 1'800'000'000;

// A test builds a bundle, stores it with cache and renders it with lines. The two share nothing
// but the files below dir and the configuration, so the loading code is exercised as well.
class StatusLines : public ::testing::Test {
 protected:
  testing::TempDir dir;
  Config config;

  void SetUp() override {
    config.RelayURL = "http://127.0.0.1:9";
    config.RuntimeDir = dir.Join("state");
    config.StateDir = dir.Join("users");
    // The membership is what makes this a portal configuration; the last test removes it to reach
    // the pairing files instead.
    config.Portal = test::NewMembership();
  }

  // Writes the bundle (and a link for every certificate not listed in noLink) as the cache.
  void cache(const AgentBundle& b, const std::set<std::string>& noLink = {}) {
    std::map<std::string, LinkCred> links;
    for (const BundleUser& u : b.Users)
      for (const protocol::SignedDoc& d : u.Certs) {
        // The bundle carries certificates as signed documents, so the id has to be decoded from
        // the Base64 payload. A failed ASSERT leaves this helper but not the calling test.
        protocol::Cert c;
        ASSERT_TRUE(core::json::DecodeInto(core::Base64Decode(d.Payload).value(), c));
        // Credentials are derived from the certificate id: c-a1 gets the link Lc-a1 and the token
        // Lc-a1.token.
        if (!noLink.contains(c.ID)) links[c.ID] = LinkCred{"L" + c.ID, "L" + c.ID + ".token"};
      }
    ASSERT_TRUE(core::mkdirAll(config.RuntimeDir));
    ASSERT_TRUE(core::writeFileAtomic(
        config.bundlePath(), test::CacheText(test::TestOrg().DocOf("agent-bundle", b), links, kNow),
        0600));
  }

  // The lines from a freshly loaded state, so that no certificate is checked beforehand.
  std::vector<std::string> lines(unsigned workers) {
    Config c = config;
    auto st = LoadPortalState(c, kNow);
    EXPECT_TRUE(st && *st);
    auto out = statusUserLines(c, **st, kNow, workers);
    // The streamed message is evaluated on failure only, so error() is not called on a successful
    // result.
    EXPECT_TRUE(out.has_value()) << out.error().Message();
    return out.value_or(std::vector<std::string>{});
  }
};

Policy policy(std::string numberMatching, std::string number, bool offline, int64_t timeout) {
  Policy p;
  p.NumberMatching = std::move(numberMatching);
  p.Number = std::move(number);
  p.Offline = offline;
  p.TimeoutSeconds = timeout;
  return p;
}

// Each certificate is signed by the same test organisation that signs the bundle in cache.
BundleUser user(std::string name, std::string id, std::vector<protocol::Cert> certs,
                Policy policy = {}) {
  BundleUser u{std::move(name), std::move(id), policy, {}};
  for (const protocol::Cert& c : certs) u.Certs.push_back(test::TestOrg().DocOf("cert", c));
  return u;
}

// Alice has c-a1 and c-a2 in one entry and c-a3 in another, so both of her lines say 3. Carol's
// c-c1 names u-1 but counts for neither user: alice would otherwise show 4.
TEST_F(StatusLines, CountsUsableLinkedCertificatesPerEntry) {
  AgentBundle b = test::NewBundle(3, kNow);
  protocol::Cert expired = test::NewCert("c-exp", "u-2", kNow);
  // One second past its end is enough to make the certificate unusable. Bob's other one is valid
  // in time but revoked, which leaves him at 0.
  expired.ExpiresAt = kNow - 1;
  b.Revoked = {"c-rev"};
  b.Users = {
      user("alice", "u-1", {test::NewCert("c-a1", "u-1", kNow), test::NewCert("c-a2", "u-1", kNow)},
           policy("always", "ssh", true, 45)),
      user("bob", "u-2", {expired, test::NewCert("c-rev", "u-2", kNow)},
           policy("never", "", false, 0)),
      // A certificate naming another portal user, and one without a relay link.
      user("carol", "u-3",
           {test::NewCert("c-c1", "u-1", kNow), test::NewCert("c-c2", "u-3", kNow)}),
      // The same user again: its own policy, the user's phones of every entry.
      user("alice", "u-1", {test::NewCert("c-a3", "u-1", kNow)}, policy("", "", false, 20)),
  };
  cache(b, {"c-c2"});
  // The number column shows the named service for alice's first entry and the mode for bob, whose
  // service is empty.
  EXPECT_EQ(lines(1),
            (std::vector<std::string>{
                "  alice                телефонов: 3, сверка числа: ssh, аварийный вход: true, "
                "ожидание 45 с\n",
                "  bob                  телефонов: 0, сверка числа: never, аварийный вход: false, "
                "ожидание 0 с\n",
                "  carol                телефонов: 0, сверка числа: , аварийный вход: false, "
                "ожидание 0 с\n",
                "  alice                телефонов: 3, сверка числа: , аварийный вход: false, "
                "ожидание 20 с\n",
            }));
}

TEST_F(StatusLines, ParallelRenderingEqualsTheSequentialOrder) {
  AgentBundle b = test::NewBundle(4, kNow);
  std::set<std::string> noLink;
  // Names repeat after 50, so user0 to user13 occur twice under different ids, and sorting by name
  // could not restore the order. The timeout equals i, which makes each line distinct and a swap
  // visible.
  for (int i = 0; i < 64; ++i) {
    std::string id = "u-" + std::to_string(i);
    std::vector<protocol::Cert> certs;
    // Users get 0 to 3 certificates, and some drop out: for i = 3 and k = 2 the sum is 5, so c-3-2
    // is revoked.
    for (int k = 0; k < i % 4; ++k) {
      certs.push_back(test::NewCert("c-" + std::to_string(i) + "-" + std::to_string(k), id, kNow));
      if ((i + k) % 5 == 0) b.Revoked.push_back(certs.back().ID);
      if ((i + k) % 7 == 0) noLink.insert(certs.back().ID);
    }
    b.Users.push_back(
        user("user" + std::to_string(i % 50), id, certs, policy("", "", i % 2 == 0, i)));
  }
  cache(b, noLink);
  std::vector<std::string> sequential = lines(1);
  // The size check keeps two empty results from passing as equal. The worker counts then run up to
  // one per line.
  ASSERT_EQ(sequential.size(), 64u);
  for (unsigned workers : {2u, 8u, 64u}) EXPECT_EQ(lines(workers), sequential) << workers;
}

TEST_F(StatusLines, HasPhoneFromTheBundleOrThePairingFiles) {
  AgentBundle b = test::NewBundle(5, kNow);
  // hasPhone judges certificates at the current time.
  b.Users = {user("alice", "u-1", {test::NewCert("c-a1", "u-1", unixNow())}),
             user("bob", "u-2", {})};
  cache(b);
  std::string path = dir.Join("config.json");
  ASSERT_TRUE(SaveConfig(path, config));
  // The returned function is tied to the configuration read from this path, so it is fetched again
  // after each rewrite.
  auto joined = hasPhone(path);
  EXPECT_TRUE(joined("alice"));
  EXPECT_FALSE(joined("bob"));
  EXPECT_FALSE(joined("carol"));

  Config standalone = config;
  // Without the membership the answer comes from the pairing files: carol's single entry suffices,
  // and alice is no longer found although the cached bundle is still on disk.
  standalone.Portal.reset();
  ASSERT_TRUE(SaveConfig(path, standalone));
  ASSERT_TRUE(standalone.SaveUser(UserFile{"carol", {Enrollment{}}}));
  auto local = hasPhone(path);
  EXPECT_TRUE(local("carol"));
  EXPECT_FALSE(local("alice"));
  // A name that is no valid user name gives a plain false.
  EXPECT_FALSE(local("../carol"));

  testing::WriteFile(core::ToPath(path), "{not json");
  // Carol's pairing file still exists, so the false below comes from the broken configuration: it
  // yields a usable function that finds nobody.
  auto unreadable = hasPhone(path);
  EXPECT_FALSE(unreadable("carol"));
}

}  // namespace
}  // namespace quilo::cmd
