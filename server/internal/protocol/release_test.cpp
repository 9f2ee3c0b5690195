#include "protocol/release.h"

#include <gtest/gtest.h>

#include "protocol/localtime.h"
#include "protocol/test_support.h"

namespace quilo::protocol {
namespace {

using test::Entries;
using test::Envelope;
using test::ExpectOutcome;
using test::Str;

std::vector<std::string> keysOf(const core::json::Value& e) {
  std::vector<std::string> keys;
  for (const auto& k : e.at("keys"))
    keys.push_back(core::Base64Decode(k.get<std::string>()).value_or(""));
  return keys;
}

TEST(OpenReleaseTest, Vectors) {
  for (const auto& e : Entries("release_manifests")) {
    SCOPED_TRACE(Str(e, "name"));
    auto rel = OpenRelease(Envelope(e), keysOf(e));
    ExpectOutcome(rel, e);
    if (!rel) continue;
    auto want = core::json::Decode<Release>(Str(e, "payload_json"));
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(core::json::Encode(*rel), core::json::Encode(*want));
    EXPECT_FALSE(rel->Version.empty());
  }
}

TEST(OpenReleaseTest, NoKeysOrBadPayload) {
  const auto& valid = Entries("release_manifests").at(0);
  auto none = OpenRelease(Envelope(valid), {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "подпись выпуска не сходится с ключом выпуска Quilo");

  // A signed payload that is not a release object: the decoder's error, unchanged.
  SignedDoc doc = test::SignDoc(kReleaseSignedLabel, "release", "[1,2]");
  auto r = OpenRelease(doc, {std::string(31, 'x'), test::kPublic});
  ASSERT_FALSE(r.has_value());
  auto direct = core::json::Decode<Release>("[1,2]");
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(r.error().Message(), direct.error().Message());

  // The same bytes signed for the organisation label are not a release.
  std::string payload = *core::Base64Decode(Envelope(valid).Payload);
  SignedDoc org = test::SignDoc(kOrgSignedLabel, "release", payload);
  EXPECT_FALSE(OpenRelease(org, {test::kPublic}).has_value());
  EXPECT_TRUE(OpenRelease(test::SignDoc(kReleaseSignedLabel, "release", payload), {test::kPublic})
                  .has_value());
}

ReleaseFile msi(std::string arch = "amd64") {
  return ReleaseFile{"windows",           arch, "msi", "agent/1.4.2/setup-" + arch + ".msi", 1000,
                     std::string(64, 'a')};
}

Release release() {
  Release r;
  r.Product = "quilo-agent";
  r.Channel = "stable";
  r.Version = "1.4.2";
  r.Seq = 1;
  r.ReleasedAt = 1;
  r.Files = {msi("amd64"), msi("arm64")};
  return r;
}

TEST(ValidateTest, Files) {
  const struct {
    const char* name;
    void (*change)(ReleaseFile&);
    const char* error;  // after "выпуск 1.4.2: <path>: "
  } cases[] = {
      {"linux deb", [](ReleaseFile& f) { f.OS = "linux", f.Format = "deb"; }, ""},
      {"linux tar arm64", [](ReleaseFile& f) { f.OS = "linux", f.Format = "tar"; }, ""},
      {"windows deb", [](ReleaseFile& f) { f.Format = "deb"; }, "неизвестный пакет windows/deb"},
      {"linux msi", [](ReleaseFile& f) { f.OS = "linux"; }, "неизвестный пакет linux/msi"},
      {"386", [](ReleaseFile& f) { f.Arch = "386"; }, "неизвестная архитектура \"386\""},
      {"empty path", [](ReleaseFile& f) { f.Path = ""; }, "недопустимый путь"},
      {"dot-dot", [](ReleaseFile& f) { f.Path = ".."; }, "недопустимый путь"},
      {"inner dot-dot to the top", [](ReleaseFile& f) { f.Path = "a/../../b"; },
       "недопустимый путь"},
      {"fragment", [](ReleaseFile& f) { f.Path = "a#b.msi"; }, "недопустимый путь"},
      {"dots in a name", [](ReleaseFile& f) { f.Path = "a/..b/c..msi"; }, ""},
      {"negative size", [](ReleaseFile& f) { f.Size = -1; }, "недопустимый размер -1"},
      {"over 256 MiB", [](ReleaseFile& f) { f.Size = kMaxPackageSize + 1; },
       "недопустимый размер 268435457"},
      {"256 MiB", [](ReleaseFile& f) { f.Size = kMaxPackageSize; }, ""},
      {"short digest", [](ReleaseFile& f) { f.SHA256.pop_back(); }, "неверный sha256"},
      {"upper-case digest", [](ReleaseFile& f) { f.SHA256 = std::string(64, 'A'); },
       "неверный sha256"},
      {"not hex", [](ReleaseFile& f) { f.SHA256[5] = 'g'; }, "неверный sha256"},
      // The first failing check is reported.
      {"several faults",
       [](ReleaseFile& f) {
         f.Arch = "x";
         f.Size = 0;
       },
       "неизвестная архитектура \"x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Release r = release();
    c.change(r.Files[0]);
    auto ok = r.Validate();
    if (*c.error == '\0') {
      EXPECT_TRUE(ok.has_value()) << ok.error().Message();
    } else {
      ASSERT_FALSE(ok.has_value());
      EXPECT_EQ(ok.error().Message(), "выпуск 1.4.2: " + r.Files[0].Path + ": " + c.error);
    }
  }
}

TEST(ValidateTest, Release) {
  EXPECT_TRUE(release().Validate().has_value());
  Release dup = release();
  dup.Files.push_back(msi("amd64"));
  EXPECT_EQ(dup.Validate().error().Message(), "выпуск 1.4.2: два пакета windows/amd64/msi");
  Release noDate = release();
  noDate.ReleasedAt = 0;
  EXPECT_EQ(noDate.Validate().error().Message(), "выпуск: нет номера или даты");
  Release pre = release();
  pre.Version = "1.5.0~rc1";
  pre.MinVersion = "v1.2";
  EXPECT_TRUE(pre.Validate().has_value());
  Release noVersion = release();
  noVersion.Version = "";
  EXPECT_EQ(noVersion.Validate().error().Message(),
            "выпуск: версия \"\": неизвестный формат версии");
  // Product is checked first.
  Release all = release();
  all.Product = "";
  all.Channel = "";
  EXPECT_EQ(all.Validate().error().Message(), "выпуск: продукт \"\", ожидался \"quilo-agent\"");
}

TEST(ReleaseTest, FileLookup) {
  Release r = release();
  ReleaseFile second = msi("amd64");
  second.Path = "other.msi";
  r.Files.push_back(second);
  auto f = r.File("windows", "amd64", "msi");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Path, "agent/1.4.2/setup-amd64.msi");  // first in list order
  EXPECT_EQ(r.File("windows", "arm64", "msi")->Arch, "arm64");
  EXPECT_FALSE(r.File("Windows", "amd64", "msi").has_value());
  EXPECT_FALSE(r.File("linux", "amd64", "deb").has_value());
}

TEST(ReleaseTest, ManifestPathAndKeys) {
  EXPECT_EQ(ReleaseManifestPath("1.4.2"), "agent/releases/1.4.2/manifest.json");
  EXPECT_EQ(ReleaseManifestPath(""), "agent/stable/manifest.json");
  std::string key(32, '\x07');
  EXPECT_EQ(*ParseReleaseKey(core::Base64Encode(key)), key);
  for (std::string bad :
       {core::Base64Encode(std::string(31, 'k')), core::Base64Encode(std::string(33, 'k')),
        std::string("!!!!"), core::Base64URLEncode(std::string(32, '\xff'))}) {
    auto k = ParseReleaseKey(bad);
    ASSERT_FALSE(k.has_value()) << bad;
    EXPECT_EQ(k.error().Message(), "ключ выпуска: неверный формат");
  }
}

TEST(ReleaseTest, Json) {
  Release r = release();
  r.Files.clear();
  EXPECT_EQ(core::json::Encode(r),
            R"({"product":"quilo-agent","channel":"stable","version":"1.4.2","seq":1,)"
            R"("released_at":1,"files":[]})");
  UpdatePolicy p;
  EXPECT_EQ(core::json::Encode(p), R"({"source":""})");
  p.Version = "1.4.2";
  p.NotBefore = 5;
  p.Window = UpdateWindow{2, 1320, 120};
  EXPECT_EQ(core::json::Encode(p),
            R"({"version":"1.4.2","not_before":5,"window":{"days":2,"start":1320,"end":120},)"
            R"("source":""})");
  auto back = core::json::Decode<UpdatePolicy>(R"({"window":{"days":127,"start":0,"end":0}})");
  ASSERT_TRUE(back.has_value());
  ASSERT_TRUE(back->Window.has_value());
  EXPECT_EQ(back->Window->Days, 127);
  UpdateReport rep{"1.4.1", "1.4.2", "ok", "", 9};
  EXPECT_EQ(core::json::Encode(rep), R"({"from":"1.4.1","to":"1.4.2","state":"ok","time":9})");
  rep.State = "rolled_back";
  rep.Error = "doctor";
  EXPECT_EQ(core::json::Encode(rep),
            R"({"from":"1.4.1","to":"1.4.2","state":"rolled_back","error":"doctor","time":9})");
}

// Unix time at which the machine's clock shows the given day of January 2024 (1 January 2024
// was a Monday) and time. The C library's mktime is no guide on Windows, whose zone it does
// not follow, so the moment is found from localClock, whose zone handling the localtime tests
// check on each system.
int64_t localTime(int mday, int hour, int minute) {
  const int want = (mday % 7) * 1440 + hour * 60 + minute;  // minute of the week, Sunday 0
  int64_t t = 1704067200 + (mday - 1) * 86400 + hour * 3600 + minute * 60;  // as if UTC
  for (int step = 0; step < 3; ++step) {  // again when the shift crosses a change of offset
    auto c = localClock(t);
    EXPECT_TRUE(c.has_value());
    if (!c) return t;
    int diff = want - (c->Weekday * 1440 + c->Minute);
    diff = ((diff % 10080) + 10080 + 5040) % 10080 - 5040;  // the nearer way round the week
    if (diff == 0) return t;
    t += diff * 60;
  }
  ADD_FAILURE() << "no moment shows January " << mday << " " << hour << ":" << minute;
  return t;
}

TEST(UpdateWindowTest, Open) {
  constexpr int kMonday = 1 << 1;
  const int mon = 1, tue = 2, sun = 7;
  const struct {
    UpdateWindow w;
    int mday, hour, minute;
    bool open;
  } cases[] = {
      // Over midnight, Monday only: begins Monday 22:00, ends Tuesday 02:00.
      {{kMonday, 1320, 120}, mon, 23, 0, true},
      {{kMonday, 1320, 120}, tue, 1, 0, true},
      {{kMonday, 1320, 120}, mon, 1, 0, false},
      {{kMonday, 1320, 120}, tue, 23, 0, false},
      {{kMonday, 1320, 120}, mon, 22, 0, true},
      {{kMonday, 1320, 120}, tue, 2, 0, false},  // end exclusive
      {{kMonday, 1320, 120}, mon, 21, 59, false},
      // Same day.
      {{kMonday, 540, 1020}, mon, 9, 0, true},
      {{kMonday, 540, 1020}, mon, 16, 59, true},
      {{kMonday, 540, 1020}, mon, 17, 0, false},
      {{kMonday, 540, 1020}, mon, 8, 59, false},
      {{kMonday, 540, 1020}, tue, 12, 0, false},
      // Sunday is bit 0; the window of Saturday night reaches into Sunday.
      {{1, 0, 1440}, sun, 0, 0, true},
      {{1 << 6, 1380, 60}, sun, 0, 30, true},
      {{1 << 6, 1380, 60}, sun, 23, 30, false},
      // Equal start and end: 24 hours from Start.
      {{127, 0, 0}, mon, 0, 0, true},
      {{127, 0, 0}, sun, 23, 59, true},
      {{kMonday, 600, 600}, tue, 9, 59, true},
      {{kMonday, 600, 600}, tue, 10, 0, false},
      {{0, 0, 0}, mon, 12, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "days " << c.w.Days << " " << c.w.Start << "-" << c.w.End << " on the "
                 << c.mday << "th at " << c.hour << ":" << c.minute);
    EXPECT_EQ(c.w.Open(localTime(c.mday, c.hour, c.minute)), c.open);
  }
  EXPECT_TRUE(Open(std::nullopt, 0));
  EXPECT_FALSE(Open(UpdateWindow{kMonday, 540, 1020}, localTime(tue, 12, 0)));
}

// A window value beyond 32 bits decodes with the rest of the policy; the window itself says
// whether it is ever open.
TEST(UpdateWindowTest, ValuesBeyond32BitsDecodeAndTheWindowJudgesThem) {
  const int64_t monday = localTime(1, 12, 0);
  const struct {
    const char* window;
    bool open;
  } cases[] = {
      {R"({"days":4294967296,"start":0,"end":0})", false},  // no weekday bit
      {R"({"days":4294967298,"start":0,"end":0})", true},   // Monday's bit among others
      {R"({"days":127,"start":4294967296,"end":0})", false},
      {R"({"days":127,"start":-4294967296,"end":9223372036854775807})", true},
  };
  for (const auto& c : cases) {
    auto p = core::json::Decode<UpdatePolicy>(std::string(R"({"window":)") + c.window + "}");
    ASSERT_TRUE(p.has_value()) << c.window << ": " << p.error().Message();
    EXPECT_EQ(Open(p->Window, monday), c.open) << c.window;
  }
}

}  // namespace
}  // namespace quilo::protocol
