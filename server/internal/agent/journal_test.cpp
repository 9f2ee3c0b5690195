// The event journal file without a portal: recording, IDs, skipped lines, and concurrent
// appends from threads and a second process (runs on Linux and under Wine).
#include "agent/journal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "agent/bundle_test_fixture.h"
#include "core/files.h"
#include "testing/testing.h"

namespace quilo::agent {
namespace {

// A joined configuration whose portal refuses connections: an upload attempt fails.
Config journalConfig(const std::string& runtimeDir) {
  Config c;
  c.RelayURL = "https://relay.example.com";
  c.RuntimeDir = runtimeDir;
  c.Portal = test::NewMembership();
  return c;
}

std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  std::string text = testing::ReadFile(core::ToPath(path));
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "unterminated last line";
  return out;
}

LoginEvent event(std::string id, std::string user = "alice") {
  LoginEvent e;
  e.ID = std::move(id);
  e.Time = 1'800'000'000;
  e.User = std::move(user);
  e.RemoteAddr = "console";
  e.Service = "windows";
  e.Result = "allow";
  e.Method = "phone";
  return e;
}

class JournalTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  Config config = journalConfig(dir.Join("state"));
};

TEST_F(JournalTest, RecordAppendsLinesInOrder) {
  ASSERT_TRUE(RecordEvent(config, event("fixed-id")).has_value());
  ASSERT_TRUE(RecordEvent(config, event("", "bob")).has_value());
  auto got = lines(config.eventsPath());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(
      got[0],
      R"({"id":"fixed-id","time":1800000000,"user":"alice","remote_addr":"console","service":"windows","result":"allow","method":"phone"})");
  auto second = core::json::Decode<LoginEvent>(got[1]).value();
  EXPECT_EQ(second.User, "bob");
  EXPECT_EQ(second.ID.size(), 16u);  // 12 random bytes, unpadded URL-safe Base64
  EXPECT_TRUE(core::Base64URLDecode(second.ID).has_value());
  ASSERT_TRUE(RecordEvent(config, event("")).has_value());
  EXPECT_NE(core::json::Decode<LoginEvent>(lines(config.eventsPath())[2])->ID, second.ID);
}

TEST_F(JournalTest, StandaloneRecordsNothing) {
  Config standalone = config;
  standalone.Portal.reset();
  ASSERT_TRUE(RecordEvent(standalone, event("x")).has_value());
  ASSERT_TRUE(FlushEvents(core::Context::Background(), standalone).has_value());
  EXPECT_FALSE(std::filesystem::exists(core::ToPath(config.RuntimeDir)));
}

TEST_F(JournalTest, FlushWithoutJournalContactsNothing) {
  ASSERT_TRUE(FlushEvents(core::Context::Background(), config).has_value());
  EXPECT_FALSE(std::filesystem::exists(core::ToPath(config.eventsPath())));
}

TEST_F(JournalTest, UndecodableLinesAloneEmptyTheJournalWithoutUpload) {
  core::mkdirAll(config.RuntimeDir).value();
  testing::WriteFile(core::ToPath(config.eventsPath()),
                     "{broken\n\n[1]\n" + std::string(kJournalMaxLine + 10, 'x') + "\n{\"id\":");
  ASSERT_TRUE(FlushEvents(core::Context::Background(), config).has_value());
  EXPECT_EQ(testing::ReadFile(core::ToPath(config.eventsPath())), "");
}

TEST_F(JournalTest, FailedUploadKeepsTheJournal) {
  for (int i = 0; i < 3; ++i) RecordEvent(config, event("e" + std::to_string(i))).value();
  const std::string before = testing::ReadFile(core::ToPath(config.eventsPath()));
  EXPECT_FALSE(FlushEvents(core::Context::Background(), config).has_value());
  EXPECT_EQ(testing::ReadFile(core::ToPath(config.eventsPath())), before);
  ASSERT_TRUE(RecordEvent(config, event("after")).has_value());  // the lock was released
}

// An upload holds the journal's lock for as long as its caller allows; a logon's upload
// meanwhile gives up at its own time limit and leaves the journal whole.
TEST_F(JournalTest, UploadWaitsForTheLockOnlyUntilItsLimit) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(RecordEvent(config, event("e1")).has_value());
  auto held = core::lockFile(config.eventsPath()).value();
  auto flush = std::async(std::launch::async, [&] {
    return FlushEvents(core::Context::Background().WithTimeout(300ms), config);
  });
  const bool ended = flush.wait_for(10s) == std::future_status::ready;
  ASSERT_TRUE(held.Close().has_value());
  ASSERT_TRUE(ended) << "the upload waited past its time limit";
  auto r = flush.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::Is(r.error(), core::ErrDeadlineExceeded)) << r.error().Message();
  EXPECT_EQ(lines(config.eventsPath()).size(), 1u);
}

TEST_F(JournalTest, EventTooLongToReadBackIsRefused) {
  LoginEvent e = event("long");
  e.Reason = std::string(kJournalMaxLine, 'r');
  auto r = RecordEvent(config, e);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("event long: ")) << r.error().Message();
  EXPECT_FALSE(std::filesystem::exists(core::ToPath(config.eventsPath())));
  e.Reason.resize(kJournalMaxLine - 200);
  ASSERT_TRUE(RecordEvent(config, e).has_value());
}

// Threads of this process and a second process append at once; every event is there once,
// whole, and each writer's events are in its order.
bool recorder = testing::RegisterChild("journal-record", [](const std::vector<std::string>& a) {
  Config c = journalConfig(a.at(0));
  for (int i = 0; i < std::stoi(a.at(2)); ++i)
    if (!RecordEvent(c, event(a.at(1) + "-" + std::to_string(i)))) return 1;
  return 0;
});

TEST_F(JournalTest, ConcurrentRecordingLosesNothing) {
  constexpr int kThreads = 8, kEach = 40, kChild = 100;
  core::mkdirAll(config.RuntimeDir).value();
  testing::Child other("journal-record", {config.RuntimeDir, "proc", std::to_string(kChild)});
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto r = RecordEvent(config, event("t" + std::to_string(t) + "-" + std::to_string(i)));
          ASSERT_TRUE(r.has_value()) << r.error().Message();
        }
      });
  }
  ASSERT_EQ(other.Wait(), 0);
  std::map<std::string, int> next;  // writer → next expected number
  size_t count = 0;
  for (const auto& line : lines(config.eventsPath())) {
    auto e = core::json::Decode<LoginEvent>(line);
    ASSERT_TRUE(e.has_value()) << line;
    auto dash = e->ID.find('-');
    std::string writer = e->ID.substr(0, dash);
    EXPECT_EQ(e->ID.substr(dash + 1), std::to_string(next[writer]++)) << line;
    ++count;
  }
  EXPECT_EQ(count, size_t{kThreads * kEach + kChild});
  EXPECT_EQ(next["proc"], kChild);
}

}  // namespace
}  // namespace quilo::agent

namespace quilo::agent {
namespace {

// Callers that ask for an upload while one is on its way share the next one: it starts after
// all of them asked, so it carries every event they recorded. A caller whose time runs out
// meanwhile gets its context's error.
TEST(EventUploads, CallersDuringAnUploadShareTheNext) {
  using namespace std::chrono_literals;
  EventUploads uploads;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  std::atomic<bool> firstStarted{false};
  auto upload = [&]() -> core::Result<> {
    int n = ++runs;
    if (n == 1) {
      firstStarted = true;
      released.wait();
      return {};
    }
    return core::Fail("run " + std::to_string(n));
  };
  auto ctx = core::Context::Background();
  auto first = std::async(std::launch::async, [&] { return uploads.Run(ctx, upload); });
  while (!firstStarted) std::this_thread::yield();
  std::vector<std::future<core::Result<>>> later;
  for (int i = 0; i < 4; ++i)
    later.push_back(std::async(std::launch::async, [&] { return uploads.Run(ctx, upload); }));
  auto impatient = uploads.Run(ctx.WithTimeout(20ms), upload);
  ASSERT_FALSE(impatient);
  EXPECT_TRUE(core::Is(impatient.error(), core::ErrDeadlineExceeded));
  release.set_value();
  EXPECT_TRUE(first.get().has_value());
  for (auto& f : later) {
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "run 2");
  }
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace quilo::agent
