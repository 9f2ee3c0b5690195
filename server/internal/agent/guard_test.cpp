#include "agent/guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/files.h"
#include "core/json.h"
#include "testing/testing.h"

namespace quilo::agent {
namespace {

constexpr int64_t T0 = 1'700'000'000;

class GuardTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  guard g = newGuard(dir.Join("state/guard.json"));
  guard::Entries entries() { return entriesOf(g); }
  static guard::Entries entriesOf(const guard& of) {
    return core::json::Decode<guard::Entries>(testing::ReadFile(core::ToPath(of.path()))).value();
  }
  // A guard of its own file whose operations commit on their own, or share the commits of
  // the process as the service's logons do.
  guard fresh(bool shared) {
    return newGuard(dir.Join(shared ? "shared/guard.json" : "own/guard.json"),
                    shared ? std::make_shared<GuardCommits>() : nullptr);
  }
};

TEST_F(GuardTest, FailedLogonsBlockAnAddressForFifteenMinutes) {
  for (int i = 0; i < 5; ++i) EXPECT_EQ(g.failed("10.0.0.7", T0 + i).value(), i + 1);
  EXPECT_EQ(g.allowPush("alice", "10.0.0.7", T0 + 60).value(),
            "address 10.0.0.7 is blocked: 5 failed logins in 15m0s");
  EXPECT_FALSE(entries().contains("push-user:alice"));  // the refusal is no push request
  EXPECT_EQ(g.allowPush("alice", "10.0.0.8", T0 + 60).value(), "");
  // The first entry exactly 15 minutes old no longer counts.
  EXPECT_EQ(g.allowPush("alice", "10.0.0.7", T0 + 15 * 60).value(), "");
  EXPECT_EQ(g.failed("", T0).value(), 0);
}

TEST_F(GuardTest, TenPushesPerUserInTenMinutes) {
  for (int i = 0; i < 10; ++i) ASSERT_EQ(g.allowPush("bob", "", T0 + i).value(), "");
  EXPECT_EQ(g.allowPush("bob", "", T0 + 20).value(),
            "too many login requests for bob: 10 in 10m0s");
  EXPECT_EQ(entries().at("push-user:bob").size(), 10u);
  EXPECT_EQ(g.allowPush("bob", "", T0 + 600).value(), "");  // the first has left the window
}

TEST_F(GuardTest, OfflineLocksPerAddressAndPerUser) {
  auto attempt = [&](const std::string& addr, int64_t at) {
    return g.offlineAttempt("carol", addr, at).value();
  };
  for (int i = 0; i < 9; ++i) EXPECT_EQ(attempt("10.1.1.1", T0 + i).count, i + 1);
  EXPECT_EQ(g.offlineLocked("carol", "10.1.1.1", T0 + 10).value(), "");
  EXPECT_EQ(attempt("10.1.1.1", T0 + 10).count, 10);
  EXPECT_EQ(g.offlineLocked("carol", "10.1.1.1", T0 + 11).value(),
            "10 wrong codes from 10.1.1.1 in the last hour");
  // A locked attempt is refused with the same reason and counts nothing.
  auto refused = attempt("10.1.1.1", T0 + 12);
  EXPECT_EQ(refused.locked, "10 wrong codes from 10.1.1.1 in the last hour");
  EXPECT_EQ(refused.count, 0);
  EXPECT_EQ(entries().at("offline:carol|10.1.1.1").size(), 10u);
  EXPECT_EQ(g.offlineLocked("carol", "10.2.2.2", T0 + 11).value(), "");
  for (int i = 0; i < 40; ++i) attempt("10.3.3." + std::to_string(i % 4), T0 + 20);
  EXPECT_EQ(g.offlineLocked("carol", "10.2.2.2", T0 + 30).value(),
            "50 wrong codes in the last hour from all addresses");
  EXPECT_EQ(attempt("10.2.2.2", T0 + 30).locked,
            "50 wrong codes in the last hour from all addresses");
  EXPECT_EQ(g.offlineLocked("carol", "10.2.2.2", T0 + 3600 + 21).value(), "");
}

TEST_F(GuardTest, RightOfflineCodeTakesItsAttemptBack) {
  g.offlineAttempt("dave", "10.0.0.1", T0).value();
  g.offlineAttempt("dave", "10.0.0.1", T0 + 5).value();
  g.offlineAttempt("dave", "10.0.0.2", T0 + 5).value();
  ASSERT_TRUE(g.offlineRight("dave", "10.0.0.1", T0 + 5));
  auto e = entries();
  EXPECT_EQ(e.at("offline:dave|10.0.0.1"), (std::vector<int64_t>{T0}));
  EXPECT_EQ(e.at("offline:dave|10.0.0.2"), (std::vector<int64_t>{T0 + 5}));
  EXPECT_EQ(e.at("offline-user:dave"), (std::vector<int64_t>{T0, T0 + 5}));
  ASSERT_TRUE(g.offlineRight("dave", "10.0.0.1", T0));
  EXPECT_FALSE(entries().contains("offline:dave|10.0.0.1"));  // an empty list goes
}

// Parallel codes from one address: exactly as many are let through to be compared as the
// limit allows, the rest are refused before comparison.
TEST_F(GuardTest, ConcurrentOfflineAttemptsHoldTheLimit) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared);
    const guard mine = fresh(shared);
    std::atomic<int> counted = 0, refused = 0;
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < 24; ++t)
        threads.emplace_back([&] {
          auto a = mine.offlineAttempt("erin", "10.9.9.9", T0);
          ASSERT_TRUE(a);
          ++(a->locked.empty() ? counted : refused);
        });
    }
    EXPECT_EQ(counted, 10);
    EXPECT_EQ(refused, 14);
    EXPECT_EQ(entriesOf(mine).at("offline:erin|10.9.9.9").size(), 10u);
  }
}

TEST_F(GuardTest, FileFormatPruningAndDamage) {
  core::mkdirAll(core::DirName(g.path())).value();
  testing::WriteFile(core::ToPath(g.path()), "{not json");
  g.failed("b", T0).value();
  g.failed("a", T0 + 1).value();
  EXPECT_EQ(testing::ReadFile(core::ToPath(g.path())),
            "{\"fail-ip:a\":[1700000001],\"fail-ip:b\":[1700000000]}");
  // Everything older than a day goes at the next use, whatever the key.
  testing::WriteFile(core::ToPath(g.path()), R"({"x":[1],"offline:u|a":[1700000000]})");
  g.offlineLocked("u", "a", T0 + 86400).value();
  EXPECT_EQ(testing::ReadFile(core::ToPath(g.path())), "{}");
}

// Many threads and a second process record failures at once; none is lost.
bool registered = testing::RegisterChild("guard-failures", [](const std::vector<std::string>& a) {
  guard g = newGuard(a.at(0));
  for (int i = 0; i < 50; ++i)
    if (!g.failed("proc:" + a.at(1), T0 + i)) return 1;
  return 0;
});

TEST_F(GuardTest, ConcurrentUpdatesLoseNothing) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared);
    const guard mine = fresh(shared);
    testing::Child other("guard-failures", {mine.path(), "child"});
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
          for (int i = 0; i < 25; ++i)
            ASSERT_TRUE(mine.failed("t" + std::to_string(t % 2), T0 + i));
        });
    }
    ASSERT_EQ(other.Wait(), 0);
    auto e = entriesOf(mine);
    EXPECT_EQ(e.at("fail-ip:t0").size(), 100u);
    EXPECT_EQ(e.at("fail-ip:t1").size(), 100u);
    EXPECT_EQ(e.at("fail-ip:proc:child").size(), 50u);
  }
}

// A shared commit that cannot be stored fails every change it carried, none passes as counted.
TEST_F(GuardTest, FailedSharedCommitFailsEachChange) {
  testing::WriteFile(core::ToPath(dir.Join("file")), "");
  const guard broken = newGuard(dir.Join("file/guard.json"), std::make_shared<GuardCommits>());
  std::atomic<int> failed = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] { failed += !broken.allowPush("u", "", T0); });
  }
  EXPECT_EQ(failed, 8);
}

}  // namespace
}  // namespace quilo::agent
