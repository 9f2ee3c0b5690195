#include "release/release.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "core/encoding.h"
#include "core/files.h"
#include "core/path.h"
#include "platform/env.h"
#include "platform/http_testserver.h"
#include "protocol/crypto.h"
#include "releasetool.h"
#include "testing/testing.h"

namespace quilo::release {
namespace {

namespace fs = std::filesystem;
using platform::TestRequest;
using platform::TestResponse;

// The test key pair of the build folder, beside the programs.
std::string testKeyPath() {
  return platform::LookupEnv("QUILO_BIN_DIR").value_or(".") + "/../release-test/signing.key";
}

releasetool::SigningKey testKey() {
  // Without the key no test of this program can run: end with the reason, not a crash.
  auto fail = [](const core::Error& e) {
    std::fprintf(stderr,
                 "release_test: the build's test key: %s (QUILO_BIN_DIR names the folder of the "
                 "programs; ctest sets it)\n",
                 e.Message().c_str());
    std::exit(1);
  };
  auto text = core::ReadFile(testKeyPath());
  if (!text) fail(text.error());
  auto key = releasetool::ParseSigningKey(*text);
  if (!key) fail(key.error());
  return *key;
}

protocol::Release release(std::string version, int64_t seq) {
  protocol::Release r;
  r.Product = "quilo-agent";
  r.Channel = "stable";
  r.Version = std::move(version);
  r.Seq = seq;
  r.ReleasedAt = 1700000000;
  return r;
}

// A repository folder served over loopback; a test may replace the answer for one path.
class Repo {
 public:
  Repo()
      : server_([this](const TestRequest& r) {
          std::lock_guard lock(mu_);
          std::string rel = r.Path.substr(std::string_view("/repo/").size());
          if (auto it = answers_.find(rel); it != answers_.end()) return it->second;
          auto data = core::ReadFile(core::JoinPath(dir_.path().string(), rel));
          if (!data) return TestResponse(404, "not here");
          return TestResponse(200, *data);
        }) {}

  std::string root() const { return dir_.path().string(); }
  std::string base() const { return server_.URL() + "/repo"; }
  void answer(const std::string& path, TestResponse r) {
    std::lock_guard lock(mu_);
    answers_.insert_or_assign(path, std::move(r));
  }
  std::vector<TestRequest> requests() const { return server_.Requests(); }

  // Publishes a release with one package of the given content.
  protocol::Release publish(const std::string& version, int64_t seq, const std::string& content,
                            bool latest = true) {
    testing::TempDir tmp;
    std::string pkg = tmp.Join("quilo-" + version + ".msi");
    testing::WriteFile(pkg, content);
    auto rel = releasetool::Publish(root(), testKey(), release(version, seq),
                                    {{"windows", "amd64", "msi", pkg}}, latest);
    EXPECT_TRUE(rel) << rel.error().Message();
    return *rel;
  }

  Source source() const {
    auto s = NewSource(base());
    EXPECT_TRUE(s) << s.error().Message();
    return *s;
  }

 private:
  testing::TempDir dir_;
  std::mutex mu_;
  std::map<std::string, TestResponse> answers_;
  platform::TestServer server_;
};

TEST(Source, BaseURL) {
  auto s = NewSource("http://127.0.0.1:9/repo///");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Base, "http://127.0.0.1:9/repo");
  auto def = NewSource("");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->Base, kDefaultRepository);
  auto plain = NewSource("http://releases.example.org/repo");
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().Message().starts_with("источник обновлений: "))
      << plain.error().Message();
}

TEST(Source, TestProgramsTrustTheBuildFolderKeyOnly) {
  auto keys = Keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], testKey().Public);
}

TEST(Source, Manifests) {
  Repo repo;
  repo.publish("1.4.2", 7, "package 1.4.2");
  repo.publish("1.4.3", 8, "package 1.4.3", false);
  Source src = repo.source();
  auto ctx = core::Context::Background();

  auto latest = src.Manifest(ctx, "");
  ASSERT_TRUE(latest) << latest.error().Message();
  EXPECT_EQ(latest->Release.Version, "1.4.2");
  EXPECT_EQ(latest->Release.Seq, 7);
  EXPECT_EQ(latest->Envelope.Kind, "release");
  auto named = src.Manifest(ctx, "1.4.3");
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ(named->Release.Version, "1.4.3");
  auto reqs = repo.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Path, "/repo/agent/stable/manifest.json");
  EXPECT_EQ(reqs[1].Path, "/repo/agent/releases/1.4.3/manifest.json");
  EXPECT_EQ(reqs[0].Headers.Get("Cache-Control"), "no-cache");

  // The path of 1.4.2 answering with a validly signed 1.4.3.
  repo.answer(
      "agent/releases/1.4.2/manifest.json",
      TestResponse(200, *core::ReadFile(repo.root() + "/agent/releases/1.4.3/manifest.json")));
  struct Case {
    std::string version, path;
    TestResponse answer;
    std::string want;  // start of the error
  } cases[] = {
      {"1.4.2", "", TestResponse(), "манифест версии 1.4.2 содержит выпуск 1.4.3"},
      {"9.9.9", "", TestResponse(),
       repo.base() + "/agent/releases/9.9.9/manifest.json: 404 Not Found"},
      {"", "agent/stable/manifest.json",
       TestResponse(200,
                    "{\"kind\":\"release\",\"payload\":\"" + std::string(1 << 20, 'A') + "\"}"),
       "манифест: "},
      {"", "agent/stable/manifest.json", TestResponse(200, "[1,2"), "манифест: "},
  };
  for (auto& c : cases) {
    if (!c.path.empty()) repo.answer(c.path, c.answer);
    auto m = src.Manifest(ctx, c.version);
    ASSERT_FALSE(m) << c.version;
    EXPECT_TRUE(m.error().Message().starts_with(c.want)) << m.error().Message();
  }

  // Another key's signature is refused; the same manifest passes once that key is trusted.
  auto other = releasetool::GenerateKey();
  ASSERT_TRUE(other);
  auto env = releasetool::SignRelease(*other, release("2.0.0", 9));
  ASSERT_TRUE(env);
  ASSERT_TRUE(releasetool::WriteManifest(repo.root(), "agent/releases/2.0.0/manifest.json", *env));
  auto refused = src.Manifest(ctx, "2.0.0");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "подпись выпуска не сходится с ключом выпуска Quilo");
  src.Keys = std::vector<std::string>{std::string(31, 'x'), other->Public};
  auto second = src.Manifest(ctx, "2.0.0");
  EXPECT_TRUE(second) << second.error().Message();
}

TEST(Source, DownloadLeavesOnlyCompleteMatchingFiles) {
  Repo repo;
  const std::string content = "the 1.5.0 package";
  protocol::ReleaseFile file = repo.publish("1.5.0", 3, content).Files.at(0);
  Source src = repo.source();
  auto ctx = core::Context::Background();
  testing::TempDir dest;
  std::string target = dest.Join("pkgs/1.5.0/quilo-1.5.0.msi");

  struct Case {
    std::string name;
    TestResponse answer;
    std::string want;  // error; empty for success
  } cases[] = {
      {"one byte more, no length", TestResponse(200, content + "!").Unsized(),
       file.Path + ": получено 18 байт, в манифесте 17"},
      {"stated length differs", TestResponse(200, content).WithHeader("Content-Length", "99"),
       file.Path + ": размер 99, в манифесте 17"},
      {"wrong digest", TestResponse(200, std::string(content.size(), 'x')),
       file.Path + ": SHA-256 " + core::HexEncode(protocol::Sha256(std::string(17, 'x'))) +
           " не совпадает с манифестом выпуска"},
      {"cut short", TestResponse(200, content.substr(0, 5)).WithHeader("Content-Length", "17"),
       file.Path + ": "},
      {"missing", TestResponse(404), repo.base() + "/" + file.Path + ": 404 Not Found"},
  };
  for (auto& c : cases) {
    repo.answer(file.Path, c.answer);
    auto r = src.Download(ctx, target, file);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << c.name << ": " << r.error().Message();
    EXPECT_FALSE(fs::exists(target)) << c.name;
    if (fs::exists(fs::path(target).parent_path())) {
      EXPECT_TRUE(fs::is_empty(fs::path(target).parent_path())) << c.name << ": partial file";
    }
  }

  repo.answer(file.Path, TestResponse(200, content));
  ASSERT_TRUE(src.Download(ctx, target, file));
  EXPECT_EQ(testing::ReadFile(target), content);
  EXPECT_TRUE(VerifyFile(target, file));
  size_t before = repo.requests().size();
  ASSERT_TRUE(src.Download(ctx, target, file));
  EXPECT_EQ(repo.requests().size(), before) << "a correct package is not fetched again";
  testing::WriteFile(target, "corrupted on disk");
  ASSERT_TRUE(src.Download(ctx, target, file));
  EXPECT_EQ(testing::ReadFile(target), content);
}

TEST(Source, VerifyFile) {
  testing::TempDir dir;
  std::string path = dir.Join("p.msi");
  testing::WriteFile(path, "abc");
  protocol::ReleaseFile f{"windows", "amd64", "msi",
                          "p.msi",   3,       core::HexEncode(protocol::Sha256("abc"))};
  EXPECT_TRUE(VerifyFile(path, f));
  protocol::ReleaseFile longer = f, other = f;
  longer.Size = 4;
  other.SHA256 = core::HexEncode(protocol::Sha256("abd"));
  for (const auto& g : {longer, other}) {
    auto r = VerifyFile(path, g);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "файл не совпадает с манифестом выпуска");
  }
  EXPECT_FALSE(VerifyFile(dir.Join("absent"), f));
  fs::create_directory(dir.path() / "d");
  EXPECT_FALSE(VerifyFile(dir.Join("d"), f));
}

TEST(Publish, RefusedReleaseWritesNothing) {
  testing::TempDir base;
  std::string repo = base.Join("repo");
  fs::create_directories(repo);
  struct Case {
    std::string name, version, package, want;
  } cases[] = {
      {"version that climbs out of the repository", "1.0/../../../escape", "quilo.msi",
       "выпуск: версия "},
      {"package name the release refuses", "1.0.0", "50%.msi", "выпуск 1.0.0: "},
  };
  for (const auto& c : cases) {
    std::string pkg = base.Join(c.package);
    testing::WriteFile(pkg, "package");
    auto done = releasetool::Publish(repo, testKey(), release(c.version, 1),
                                     {{"windows", "amd64", "msi", pkg}}, true);
    ASSERT_FALSE(done) << c.name;
    EXPECT_TRUE(done.error().Message().starts_with(c.want))
        << c.name << ": " << done.error().Message();
    EXPECT_TRUE(fs::is_empty(repo)) << c.name;
    EXPECT_FALSE(fs::exists(base.path() / "escape")) << c.name;
  }
}

}  // namespace
}  // namespace quilo::release
