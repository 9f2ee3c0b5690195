#include <gtest/gtest.h>

#include "core/json.h"

namespace quilo::core::json {
namespace {

template <class T>
Result<> treeDecode(std::string_view text, T& out) {
  auto v = Parse(text);
  if (!v) return Fail(v.error());
  return FromValue(*v, out);
}

// The streaming decoder reads what the tree decoder (Parse, then FromValue) reads, with the
// same outcome.
struct Inner {
  std::string S;
  int64_t N = 0;
  template <class F, class S_>
  static void Fields(F& f, S_& s) {
    f("s", s.S);
    f("n", s.N, omitempty);
  }
};
struct Outer {
  std::string Name;
  int64_t Big = 0;
  int Small = 0;
  uint32_t U = 0;
  bool Flag = false;
  std::vector<Inner> List;
  std::optional<Inner> Opt;
  std::map<std::string, Inner> Map;
  std::vector<std::string> Strs;
  template <class F, class S_>
  static void Fields(F& f, S_& s) {
    f("name", s.Name);
    f("big", s.Big);
    f("small", s.Small);
    f("u", s.U);
    f("flag", s.Flag);
    f("list", s.List);
    f("opt", s.Opt, omitempty);
    f("map", s.Map);
    f("strs", s.Strs);
  }
};

TEST(JSONStream, DecodesAsCoreJSON) {
  const char* inputs[] = {
      R"({"name":"plain","big":-9223372036854775808,"small":-5,"u":4294967295,"flag":true})",
      R"({"name":"esc \" \\ \/ \b\f\n\r\t \u0041\u00e9\u4e2d \ud83d\ude00 <>&"})",
      "{\"name\":\"utf8 \xd0\xb6 \xf0\x9f\x98\x80\"}",
      "{\"name\":\"bad \xff\xfe utf8\"}",
      "\xEF\xBB\xBF{\"name\":\"bom\"}",
      R"({"NAME":"case","Name":"exact","nAmE":"later"})",
      R"({"NAME":"first fold","nAmE":"second fold"})",
      R"({"name":"dup","name":"dup2"})",
      R"({"name":null,"opt":null,"list":null,"flag":null})",
      R"({"opt":{"s":"x","n":3},"list":[{"s":"a"},null,{"S":"b","N":2,"x":[1,{"y":null}]}]})",
      R"({"map":{"k1":{"s":"v"},"k2":null,"k1":{"n":4}},"strs":["a","b"]})",
      R"( { "unknown" : [ 1, 2.5e3, -0.0, true, false, null, {"a":{"b":[]}} ], "name" : "ws" } )",
      R"({"big":9223372036854775808})",
      R"({"big":1.0})",
      R"({"big":1e3})",
      R"({"small":2147483648})",
      R"({"u":-1})",
      R"({"u":4294967296})",
      R"({"name":5})",
      R"({"flag":"true"})",
      R"({"list":{}})",
      R"({"map":[]})",
      R"({"opt":"x"})",
      R"({"list":[{"s":1}]})",
      R"({"map":{"k":{"n":"x"}}})",
      R"([])",
      R"("text")",
      R"(null)",
      R"({"name":"x",})",
      R"({"name":"x"} extra)",
      R"({"name":"x")",
      R"({"name":"x\q"})",
      R"({"name":"\ud800"})",
      R"({"name":"\udc00x"})",
      "{\"name\":\"ctl \x01\"}",
      R"({"big":01})",
      R"({"big":-})",
      R"({"big":1.})",
      R"({name:"x"})",
      R"({"name" "x"})",
      R"([1,])",
      "",
  };
  for (const char* in : inputs) {
    Outer want, got;
    want.Name = got.Name = "preset";
    auto w = treeDecode(in, want);
    auto g = DecodeInto(in, got);
    ASSERT_EQ(w.has_value(), g.has_value()) << in << " core: " << (w ? "ok" : w.error().Message())
                                            << " stream: " << (g ? "ok" : g.error().Message());
    if (w) {
      EXPECT_EQ(Encode(got), Encode(want)) << in;
    } else if (w.error().Message().find("cannot unmarshal") != std::string::npos) {
      EXPECT_EQ(g.error().Message(), w.error().Message()) << in;
    }
  }
}

TEST(JSONStream, NumberBeyondRangeIsAnError) {
  Outer o;
  auto r = DecodeInto(R"({"unknown":1e999})", o);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("json: number out of range")) << r.error().Message();
}

TEST(JSONStream, DeepNestingIsRefusedNotRecursedInto) {
  std::string deep = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  Outer o;
  auto r = DecodeInto(deep, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("json: nesting too deep")) << r.error().Message();
  std::string fine =
      "{\"x\":" + std::string(100, '[') + std::string(100, ']') + ",\"name\":\"ok\"}";
  ASSERT_TRUE(DecodeInto(fine, o).has_value());
  EXPECT_EQ(o.Name, "ok");
}


struct Rec {
  Value Any;
  double D = 0;
  template <class F, class S>
  static void Fields(F& f, S& s) {
    f("any", s.Any);
    f("d", s.D);
  }
};

TEST(JSONStream, RawValuesAndNumbers) {
  auto r = Decode<Rec>(R"({"any":{"a":[1,"x",null]},"d":2.5})");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(Dump(r->Any), R"({"a":[1,"x",null]})");
  EXPECT_EQ(r->D, 2.5);
  EXPECT_FALSE(Parse("1e999").has_value());  // an error, never an exception
  // Numbers dump back as they were read, negative zero included; an integer field reads it.
  EXPECT_EQ(Dump(*Parse(R"([-0,-0.0,0,-1,1.5e300])")), "[-0,-0,0,-1,1.5e+300]");
  EXPECT_EQ(Decode<Inner>(R"({"n":-0})")->N, 0);
  EXPECT_EQ(Encode(*Decode<Rec>(R"({"d":-0})")), R"({"any":null,"d":-0})");
}

}  // namespace
}  // namespace quilo::core::json
