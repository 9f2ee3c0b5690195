#include "core/json.h"

#include <gtest/gtest.h>

namespace quilo::core::json {
namespace {

struct Inner {
  std::string Name;
  int64_t N = 0;
  template <class F, class S>
  static void Fields(F& f, S& s) {
    f("name", s.Name);
    f("n", s.N, omitempty);
  }
};

struct Outer {
  std::string URL;
  bool Flag = false;
  std::vector<std::string> List;
  std::optional<Inner> In;
  std::map<std::string, Inner> ByID;
  template <class F, class S>
  static void Fields(F& f, S& s) {
    f("url", s.URL);
    f("flag", s.Flag, omitempty);
    f("list", s.List, omitempty);
    f("in", s.In, omitempty);
    f("by_id", s.ByID, omitempty);
  }
};

TEST(JSON, DecodeMatchesKeysWithoutCaseAndIgnoresUnknown) {
  auto o = Decode<Outer>(R"({"URL":"a","Flag":true,"extra":[1,2],"In":{"NAME":"x","n":3},
                             "by_id":{"k":{"name":"y"}}})");
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  EXPECT_EQ(o->URL, "a");
  EXPECT_TRUE(o->Flag);
  ASSERT_TRUE(o->In.has_value());
  EXPECT_EQ(o->In->Name, "x");
  EXPECT_EQ(o->In->N, 3);
  EXPECT_EQ(o->ByID.at("k").Name, "y");
  // An exact match wins over a case-insensitive one.
  EXPECT_EQ(Decode<Outer>(R"({"URL":"upper","url":"exact"})")->URL, "exact");
}

TEST(JSON, DecodeErrorsNameWhatWasWrong) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"url": 5})", "json: cannot unmarshal number 5 into field url of type string"},
      {R"({"in": {"n": 1.5}})", "json: cannot unmarshal number 1.5 into field in.n of type integer"},
      {R"({"list": ["a", 1]})", "json: cannot unmarshal number 1 into field list[1] of type string"},
      {R"([1])", "json: cannot unmarshal array into a value of type object"},
  };
  for (const auto& c : cases) {
    auto r = Decode<Outer>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  auto bad = Decode<Outer>("{\"url\": ");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("json: ")) << bad.error().Message();
}

TEST(JSON, EncodeKeepsOrderOmitsEmptyAndEscapesLikeGo) {
  Outer o;
  o.URL = "<a&b>\u2028\x01\"\\";
  o.In = Inner{"x", 0};
  EXPECT_EQ(Encode(o),
            R"({"url":"\u003ca\u0026b\u003e\u2028\u0001\"\\","in":{"name":"x"}})");
  EXPECT_EQ(EncodeIndent(Inner{"y", 2}), "{\n  \"name\": \"y\",\n  \"n\": 2\n}");
  Value empty = Value::object();
  empty["a"] = Value::array();
  empty["b"] = Value::object();
  EXPECT_EQ(Dump(empty, true), "{\n  \"a\": [],\n  \"b\": {}\n}");
}

TEST(JSON, InvalidUTF8IsReplacedNotThrown) {
  Outer o;
  o.URL = "a\xff" "b";
  EXPECT_EQ(Encode(o), R"({"url":"a\ufffdb"})");
  auto d = Decode<Outer>("{\"url\":\"a\xff" "b\"}");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->URL, "a\xEF\xBF\xBD" "b");
}

// A lone half of a surrogate pair reads as U+FFFD (a phone's serialiser writes one for a name
// cut inside an emoji), in records and in free-form values alike.
TEST(JSON, LoneSurrogatesReadAsReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {R"({"url":"a\ud800b"})", "a" + r + "b"},
      {R"({"url":"a\udc00"})", "a" + r},
      {R"({"url":"\ud83d"})", r},
      {R"({"url":"\ud800\ud83d\ude00"})", r + "\xF0\x9F\x98\x80"},
      {R"({"url":"\ud800\u0041"})", r + "A"},
      {R"({"url":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    auto o = Decode<Outer>(c.text);
    ASSERT_TRUE(o.has_value()) << c.text << ": " << o.error().Message();
    EXPECT_EQ(o->URL, c.want) << c.text;
    auto v = Parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().Message();
    EXPECT_EQ((*v)["url"].get<std::string>(), c.want) << c.text;
  }
  EXPECT_FALSE(Decode<Outer>(R"({"url":"\ud800\u00"})").has_value());  // still a bad escape
}

// Files hold exactly one value; answers of HTTP peers are read up to the end of their first.
TEST(JSON, FirstValueOnlyWhenAsked) {
  const char* text = R"({"url":"a"} {"url":"b"})";
  Outer o;
  auto strict = DecodeInto(text, o);
  ASSERT_FALSE(strict.has_value());
  EXPECT_TRUE(strict.error().Message().starts_with("json: invalid character after top-level"))
      << strict.error().Message();
  Outer first;
  ASSERT_TRUE(DecodeFirstInto(std::string(text) + "garbage", first).has_value());
  EXPECT_EQ(first.URL, "a");
  EXPECT_FALSE(DecodeFirstInto(R"({"url":"a")", first).has_value());  // a cut value still fails
}

}  // namespace
}  // namespace quilo::core::json
