// JSON text into records and into document trees: the decoder behind every file and answer.
// A record decoded from the text encodes and decodes again to the same record; text that a
// record decodes from is valid JSON; a parsed tree dumps to text that parses to the same tree.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "fuzz.h"

namespace {

using quilo::core::json::omitempty;
using quilo::core::json::Value;

struct Inner {
  std::string S;
  int64_t N = 0;
  uint32_t U = 0;
  template <class F, class S_>
  static void Fields(F& f, S_& s) {
    f("s", s.S);
    f("n", s.N, omitempty);
    f("u", s.U, omitempty);
  }
};

struct Record {
  std::string Name;
  int Small = 0;
  bool Flag = false;
  double D = 0;
  std::vector<Inner> List;
  std::optional<Inner> Opt;
  std::map<std::string, Inner> Map;
  std::vector<std::string> Strs;
  Value Any;
  template <class F, class S_>
  static void Fields(F& f, S_& s) {
    f("name", s.Name);
    f("small", s.Small);
    f("flag", s.Flag);
    f("d", s.D);
    f("list", s.List);
    f("opt", s.Opt, omitempty);
    f("map", s.Map);
    f("strs", s.Strs);
    f("any", s.Any, omitempty);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace json = quilo::core::json;
  using quilo::fuzz::Require;
  std::string_view text = quilo::fuzz::Text(data, size);

  auto tree = json::Parse(text);
  if (tree) {
    std::string dumped = json::Dump(*tree);
    auto again = json::Parse(dumped);
    Require(again.has_value(), "a dumped tree parses", dumped);
    Require(json::Dump(*again) == dumped, "a dumped tree parses to the same tree", dumped);
    json::Dump(*tree, true);
  }

  Record rec;
  auto decoded = json::DecodeInto(text, rec);
  Record first;
  auto firstOnly = json::DecodeFirstInto(text, first);
  if (decoded) {
    Require(tree.has_value(), "text a record decodes from is valid JSON");
    Require(firstOnly.has_value(), "a whole text decodes as its first value too");
    std::string encoded = json::Encode(rec);
    auto back = json::Decode<Record>(encoded);
    Require(back.has_value(), "an encoded record decodes", encoded);
    Require(json::Encode(*back) == encoded, "an encoded record decodes to the same record",
            encoded);
    Require(json::Decode<Record>(json::EncodeIndent(rec)).has_value(),
            "an indented record decodes");
  }
  return 0;
}
