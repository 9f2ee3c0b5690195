#include "core/files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "testing/testing.h"

namespace quilo::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const bool kPosix = fs::path::preferred_separator == '/';

// Names in the folder that a write left behind besides the ones expected.
std::vector<std::string> leftovers(const testing::TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    std::string n = PathString(e.path().filename());
    if (n.starts_with(".quilo-")) names.push_back(n);
  }
  return names;
}

TEST(Files, WriteFileAtomicCreatesAndReplaces) {
  testing::TempDir dir;
  std::string path = dir.Join("config.json");
  ASSERT_TRUE(writeFileAtomic(path, "first", 0600).has_value());
  EXPECT_EQ(ReadFile(path).value(), "first");
  const std::string binary("a\r\nb\0c", 6);
  ASSERT_TRUE(writeFileAtomic(path, binary, 0600).has_value());
  EXPECT_EQ(ReadFile(path).value(), binary);
  ASSERT_TRUE(writeFileAtomic(path, "", 0600).has_value());
  EXPECT_EQ(ReadFile(path).value(), "");
  EXPECT_TRUE(leftovers(dir).empty());
  if (kPosix) {
    EXPECT_EQ(fs::status(ToPath(path)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(writeFileAtomic(path, "x", 0640).has_value());
    EXPECT_EQ(fs::status(ToPath(path)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  }
}

TEST(Files, WriteFileAtomicLeavesNoTemporaryWhenRenameFails) {
  testing::TempDir dir;
  // A folder (with something in it) where the file should go: the rename cannot replace it.
  std::string target = dir.Join("state");
  ASSERT_TRUE(mkdirAll(target).has_value());
  testing::WriteFile(ToPath(JoinPath(target, "keep")), "kept");
  auto r = writeFileAtomic(target, "data", 0600);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("rename " + dir.Join(".quilo-")))
      << r.error().Message();
  EXPECT_NE(As<OSErrorCode>(r.error()), nullptr);
  EXPECT_TRUE(leftovers(dir).empty());
  EXPECT_EQ(ReadFile(JoinPath(target, "keep")).value(), "kept");
}

TEST(Files, WriteFileAtomicInMissingFolder) {
  testing::TempDir dir;
  std::string path = dir.Join("missing/config.json");
  auto r = writeFileAtomic(path, "x", 0600);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrNotExist)) << r.error().Message();
  EXPECT_TRUE(r.error().Message().starts_with("open " + DirName(path))) << r.error().Message();
}

TEST(Files, TempFileIsInPlaceOnlyAfterCommit) {
  testing::TempDir dir;
  std::string dest = dir.Join("pkg.msi");
  {
    auto t = TempFile::Create(dir.path().string(), ".quilo-", 0600);
    ASSERT_TRUE(t) << t.error().Message();
    ASSERT_TRUE(t->Write("ab"));
    ASSERT_TRUE(t->Write("c"));
    EXPECT_EQ(leftovers(dir).size(), 1u);
  }  // dropped without commit: gone
  EXPECT_TRUE(leftovers(dir).empty());
  EXPECT_FALSE(fs::exists(ToPath(dest)));
  auto t = TempFile::Create(dir.path().string(), ".quilo-", 0600);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Write("new"));
  testing::WriteFile(ToPath(dest), "old");
  ASSERT_TRUE(t->Commit(dest));
  EXPECT_EQ(ReadFile(dest).value(), "new");
  EXPECT_TRUE(leftovers(dir).empty());
}

TEST(Files, ReadFileErrorsNameFileAndReason) {
  testing::TempDir dir;
  std::string path = dir.Join("config.json");
  auto r = ReadFile(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrNotExist));
  const OSErrorCode* code = As<OSErrorCode>(r.error());
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(r.error().Message(), "open " + path + ": " + OSError(code->code).Message());
  if (kPosix) {
    EXPECT_EQ(r.error().Message(), "open " + path + ": no such file or directory");
  }

  // In a folder that does not exist, the file does not exist either.
  EXPECT_TRUE(Is(ReadFile(dir.Join("no/such/file")).error(), ErrNotExist));
  // Other failures are not "does not exist".
  auto d = ReadFile(PathString(dir.path()));
  ASSERT_FALSE(d.has_value());
  EXPECT_FALSE(Is(d.error(), ErrNotExist)) << d.error().Message();
}

// A reader that keeps what it parsed tells by the identity whether the path still holds it:
// every replacement or change in place gives a new one, even with the same size and content.
TEST(Files, IdentityTellsVersionsOfAFileApart) {
  testing::TempDir dir;
  std::string p = dir.Join("bundle.json");
  ASSERT_TRUE(writeFileAtomic(p, "version one", 0600));
  auto first = StatFile(p);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(StatFile(p).value(), *first);
  FileIdentity read;
  EXPECT_EQ(ReadFile(p, read).value(), "version one");
  EXPECT_EQ(read, *first);

  ASSERT_TRUE(writeFileAtomic(p, "version one", 0600));  // replaced with equal bytes
  auto replaced = StatFile(p).value();
  EXPECT_NE(replaced, *first);
  {
    auto f = lockFile(p);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Append("!"));
  }
  EXPECT_NE(StatFile(p).value(), replaced);

  auto missing = StatFile(dir.Join("none.json"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
}

TEST(Files, UTF8Paths) {
  testing::TempDir dir;
  std::string path = dir.Join("Пользователи/алиса.json");
  ASSERT_TRUE(mkdirAll(DirName(path)).has_value());
  ASSERT_TRUE(writeFileAtomic(path, "ok", 0600).has_value());
  EXPECT_EQ(ReadFile(path).value(), "ok");
  // The OS sees the same name, not a code-page rendering of its bytes.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path() / ToPath("Пользователи")))
    names.push_back(PathString(e.path().filename()));
  EXPECT_EQ(names, std::vector<std::string>{"алиса.json"});
  EXPECT_EQ(PathString(ToPath(path)), path);
}

TEST(Files, PathHelpers) {
  EXPECT_EQ(DirName("config.json"), ".");
  EXPECT_EQ(DirName(JoinPath(JoinPath("base", "dir"), "config.json")), JoinPath("base", "dir"));
  EXPECT_EQ(JoinPath("", "users"), "users");
  std::string joined = JoinPath("base", "Quilo ID");
  EXPECT_EQ(joined.size(), std::string("base/Quilo ID").size());
  EXPECT_TRUE(joined.starts_with("base") && joined.ends_with("Quilo ID"));
}

TEST(Files, MkdirAll) {
  testing::TempDir dir;
  std::string deep = dir.Join("a/b/c");
  ASSERT_TRUE(mkdirAll(deep).has_value());
  EXPECT_TRUE(fs::is_directory(ToPath(deep)));
  EXPECT_TRUE(mkdirAll(deep).has_value());                // already there
  EXPECT_TRUE(mkdirAll(dir.Join("a/b/c/")).has_value());  // trailing separator
  if (kPosix) {
    EXPECT_EQ(fs::status(ToPath(deep)).permissions() & fs::perms::all, fs::perms::owner_all);
  }

  std::string file = dir.Join("file");
  testing::WriteFile(ToPath(file), "x");
  auto r = mkdirAll(file);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "mkdir " + file + ": not a directory");
  EXPECT_FALSE(mkdirAll(dir.Join("file/sub")).has_value());
}

// Child roles for the lock tests. "hold-lock PATH READY RELEASE": takes the lock, creates
// READY, and holds the lock until RELEASE exists. "try-lock PATH": exit 3 when the lock is
// held elsewhere, 0 when it was taken. "lock-then-mark PATH MARK": waits for the lock, then
// creates MARK.
bool waitForFile(const std::string& path, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(ToPath(path))) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

const bool kChildren = [] {
  testing::RegisterChild("hold-lock", [](const std::vector<std::string>& a) {
    auto lf = lockFile(a.at(0));
    if (!lf) return 1;
    testing::WriteFile(ToPath(a.at(1)), "ready");
    return waitForFile(a.at(2), 60s) ? 0 : 4;
  });
  testing::RegisterChild("try-lock", [](const std::vector<std::string>& a) {
    auto lf = tryLockFile(a.at(0));
    if (lf) return 0;
    return Is(lf.error(), ErrLocked) ? 3 : 1;
  });
  testing::RegisterChild("lock-then-mark", [](const std::vector<std::string>& a) {
    auto lf = lockFile(a.at(0));
    if (!lf) return 1;
    testing::WriteFile(ToPath(a.at(1)), "got it");
    return 0;
  });
  return true;
}();

TEST(Files, LockHoldsOffAnotherProcess) {
  ASSERT_TRUE(kChildren);
  testing::TempDir dir;
  std::string path = dir.Join("guard.json"), ready = dir.Join("ready"),
              release = dir.Join("release");
  {
    testing::Child holder("hold-lock", {path, ready, release});
    ASSERT_TRUE(waitForFile(ready, 60s));
    auto busy = tryLockFile(path);
    ASSERT_FALSE(busy.has_value());
    EXPECT_TRUE(Is(busy.error(), ErrLocked)) << busy.error().Message();
    EXPECT_TRUE(busy.error().Message().starts_with("lock " + path + ": "));
    testing::WriteFile(ToPath(release), "");
    EXPECT_EQ(holder.Wait(), 0);
  }
  // The holder's exit released it.
  auto lf = tryLockFile(path);
  ASSERT_TRUE(lf.has_value()) << lf.error().Message();

  // Now this process holds it: another process cannot take it, and one that waits gets it
  // once it is released here.
  EXPECT_EQ(testing::RunChild("try-lock", {path}), 3);
  std::string mark = dir.Join("mark");
  testing::Child waiter("lock-then-mark", {path, mark});
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(ToPath(mark)));
  ASSERT_TRUE(lf->Close().has_value());
  EXPECT_EQ(waiter.Wait(), 0);
  EXPECT_TRUE(fs::exists(ToPath(mark)));
  EXPECT_EQ(testing::RunChild("try-lock", {path}), 0);
}

TEST(Files, LockExcludesThreadsOfOneProcess) {
  testing::TempDir dir;
  std::string path = dir.Join("counter");
  {
    auto held = lockFile(path);
    ASSERT_TRUE(held.has_value());
    // A plain read of the file elsewhere in the process must not release the lock.
    (void)ReadFile(path);
    std::thread([&] {
      auto other = tryLockFile(path);
      ASSERT_FALSE(other.has_value());
      EXPECT_TRUE(Is(other.error(), ErrLocked));
    }).join();
  }
  // Read-modify-write by several threads loses no increment.
  constexpr int kThreads = 4, kRounds = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto lf = lockFile(path);
        if (!lf) {
          ++failures;
          continue;
        }
        auto text = lf->ReadAll();
        int n = text && !text->empty() ? std::stoi(*text) : 0;
        if (!lf->WriteAll(std::to_string(n + 1))) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(ReadFile(path).value(), std::to_string(kThreads * kRounds));
}

TEST(Files, LockedFileContent) {
  testing::TempDir dir;
  std::string path = dir.Join("events.jsonl");
  auto lf = lockFile(path);
  ASSERT_TRUE(lf.has_value());
  EXPECT_TRUE(lf->IsOpen());
  EXPECT_EQ(lf->Path(), path);
  if (kPosix) {
    EXPECT_EQ(fs::status(ToPath(path)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(lf->ReadAll().value(), "");
  ASSERT_TRUE(lf->Append("a\n").has_value());
  ASSERT_TRUE(lf->Append("b\n").has_value());
  EXPECT_EQ(lf->ReadAll().value(), "a\nb\n");
  ASSERT_TRUE(lf->WriteAll("c\n").has_value());  // shorter than before: truncated
  EXPECT_EQ(lf->ReadAll().value(), "c\n");

  // Moving keeps the one lock; the moved-from object holds nothing.
  LockedFile moved = std::move(*lf);
  EXPECT_FALSE(lf->IsOpen());
  EXPECT_TRUE(lf->Close().has_value());
  EXPECT_TRUE(Is(tryLockFile(path).error(), ErrLocked));
  moved = LockedFile();
  EXPECT_EQ(ReadFile(path).value(), "c\n");
  EXPECT_TRUE(tryLockFile(path).has_value());

  auto missing = lockFile(dir.Join("no/such/lock"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_FALSE(Is(missing.error(), ErrLocked));
}

}  // namespace
}  // namespace quilo::core
