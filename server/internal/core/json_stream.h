// Streaming JSON decoding of records: the decoder behind core::json::Decode and DecodeInto.
// Policy bundles and their cache are read on every logon and may list thousands of users, so
// it decodes straight from the text into the records, without building a document tree first: no copy of the text's strings beyond the
// records' own, and object members matched in linear time (a tree of nlohmann's ordered
// objects inserts each member by a linear search, which is quadratic for the link table).
// The rules are those of core::json::FromValue: key names matched without regard to letter
// case (an exact match wins), unknown keys ignored, null leaves a field as it is (and clears
// an optional), invalid UTF-8 read as U+FFFD, the same type-error texts. A key given twice is
// decoded twice, the later value over the earlier.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/strings.h"

namespace quilo::core::json::stream {

// A pull reader over JSON text. Every read skips the white space before the value.
class reader {
 public:
  static constexpr int kMaxDepth = 512;

  explicit reader(std::string_view text) : text_(text) {}

  // The first byte of the next value ('{', '[', '"', 't', 'f', 'n', a digit or '-'), or 0 at
  // the end of the text.
  char peek();

  // A string value; the view lasts until the next read.
  core::Result<std::string_view> readString();
  // A number token, kept as the JSON value nlohmann would give it.
  core::Result<Value> readNumber();
  core::Result<bool> readBool();
  core::Result<> readNull();

  // '{' or '[' and the matching end: after begin, next() tells whether a member or element
  // follows (consuming the ',' between them); for objects, readString and colon() read the key.
  core::Result<> begin(char open);
  core::Result<bool> next(char close);
  core::Result<> colon();

  // Reads over one value of any kind.
  core::Result<> skip();
  // A description of the next value for a type error (reads it).
  core::Result<Value> describe();
  // The next value as a document tree.
  core::Result<Value> readValue();

  // Only white space may follow the top-level value.
  core::Result<> end();

 private:
  core::Error syntax(std::string_view what) const;
  void space();

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::vector<bool> first_;  // per open container: no member read yet
  std::string scratch_;      // unescaped string
};

using detail::IsMap;
using detail::IsOptional;
using detail::IsVector;

// A type error for the value at the reader, which is read over.
core::Error mismatch(reader& r, std::string_view want, const std::string& where);

template <class T>
core::Result<> decodeValue(reader& r, T& out, const std::string& where);

// How earlier keys of one object decided a field: by its exact name, or by the first key
// equal to it without regard to letter case.
struct fieldState {
  bool exact = false;
  std::string foldKey;
};

// Offers one object member to the fields of a record: the first pass looks for the exact
// name, the second for a name equal without regard to letter case.
struct memberMatcher {
  reader& r;
  const std::string& key;
  const std::string& where;
  std::vector<fieldState>& states;
  bool exactPass = true;
  size_t index = 0;
  bool taken = false;
  std::optional<core::Error> err;

  template <class F>
  void operator()(std::string_view name, F& field) {
    size_t i = index++;
    if (taken) return;
    if (states.size() <= i) states.resize(i + 1);
    fieldState& st = states[i];
    if (exactPass) {
      if (key != name) return;
      st.exact = true;
    } else {
      if (!EqualFold(key, name) || st.exact) return;
      if (st.foldKey.empty()) st.foldKey = key;
      if (st.foldKey != key) return;
    }
    taken = true;
    std::string path = where.empty() ? std::string(name) : where + "." + std::string(name);
    if (auto res = decodeValue(r, field, path); !res) err = res.error();
  }
  template <class F>
  void operator()(std::string_view name, F& field, OmitEmpty) {
    (*this)(name, field);
  }
};

// Reads an object, calling fn(key) with the reader at each member's value; fn reads it.
template <class Fn>
core::Result<> forEachMember(reader& r, Fn&& fn) {
  if (auto b = r.begin('{'); !b) return b;
  for (;;) {
    auto more = r.next('}');
    if (!more) return core::Fail(more.error());
    if (!*more) return {};
    auto k = r.readString();
    if (!k) return core::Fail(k.error());
    std::string key(*k);
    if (auto c = r.colon(); !c) return c;
    if (auto res = fn(std::move(key)); !res) return res;
  }
}

template <class T>
core::Result<> decodeRecord(reader& r, T& out, const std::string& where) {
  std::vector<fieldState> states;
  return forEachMember(r, [&](std::string key) -> core::Result<> {
    memberMatcher m{r, key, where, states, true, 0, false, std::nullopt};
    T::Fields(m, out);
    if (!m.taken) {
      m.exactPass = false;
      m.index = 0;
      T::Fields(m, out);
    }
    if (m.err) return core::Fail(*m.err);
    if (!m.taken) return r.skip();
    return {};
  });
}

template <class T>
core::Result<> decodeValue(reader& r, T& out, const std::string& where) {
  if (r.peek() == 'n') {
    if constexpr (IsOptional<T>::value) out.reset();
    return r.readNull();
  }
  if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    if (out) inner = std::move(*out);
    auto res = decodeValue(r, inner, where);
    out = std::move(inner);
    return res;
  } else if constexpr (std::is_same_v<T, Value>) {
    auto v = r.readValue();
    if (!v) return core::Fail(v.error());
    out = std::move(*v);
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    char c = r.peek();
    if (c != '-' && !(c >= '0' && c <= '9')) return core::Fail(mismatch(r, "number", where));
    auto v = r.readNumber();
    if (!v) return core::Fail(v.error());
    out = v->template get<T>();
    if (c == '-' && out == 0) out = -T(0);  // "-0" read as an integer token is still -0
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (r.peek() != '"') return core::Fail(mismatch(r, "string", where));
    auto s = r.readString();
    if (!s) return core::Fail(s.error());
    out.assign(s->data(), s->size());
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    char c = r.peek();
    if (c != 't' && c != 'f') return core::Fail(mismatch(r, "bool", where));
    auto b = r.readBool();
    if (!b) return core::Fail(b.error());
    out = *b;
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    char c = r.peek();
    if (c != '-' && !(c >= '0' && c <= '9')) return core::Fail(mismatch(r, "integer", where));
    auto v = r.readNumber();
    if (!v) return core::Fail(v.error());
    // The checks of core::json's decoding of a parsed number, with its texts.
    using detail::typeError;
    if (!v->is_number_integer()) return core::Fail(typeError(*v, "integer", where));
    if constexpr (std::is_signed_v<T>) {
      if (v->is_number_unsigned()) {
        auto u = v->get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
          return core::Fail(typeError(*v, "integer in range", where));
        out = static_cast<T>(u);
      } else {
        auto i = v->get<int64_t>();
        if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
          return core::Fail(typeError(*v, "integer in range", where));
        out = static_cast<T>(i);
      }
    } else {
      if (!v->is_number_unsigned()) return core::Fail(typeError(*v, "unsigned integer", where));
      auto u = v->get<uint64_t>();
      if (u > std::numeric_limits<T>::max())
        return core::Fail(typeError(*v, "integer in range", where));
      out = static_cast<T>(u);
    }
    return {};
  } else if constexpr (IsVector<T>::value) {
    if (r.peek() != '[') return core::Fail(mismatch(r, "array", where));
    if (auto b = r.begin('['); !b) return b;
    T items;
    for (size_t i = 0;; ++i) {
      auto more = r.next(']');
      if (!more) return core::Fail(more.error());
      if (!*more) break;
      typename T::value_type item{};
      if (auto res = decodeValue(r, item, where + "[" + std::to_string(i) + "]"); !res) return res;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
  } else if constexpr (IsMap<T>::value) {
    if (r.peek() != '{') return core::Fail(mismatch(r, "object", where));
    return forEachMember(r, [&](std::string key) -> core::Result<> {
      typename T::mapped_type item{};
      if (auto res = decodeValue(r, item, where + "[" + key + "]"); !res) return res;
      out.insert_or_assign(std::move(key), std::move(item));
      return {};
    });
  } else {
    static_assert(std::is_class_v<T>, "unsupported field type");
    if (r.peek() != '{') return core::Fail(mismatch(r, "object", where));
    return decodeRecord(r, out, where);
  }
}

// The text, or its copy with invalid UTF-8 replaced, for the reader.
std::string_view validText(std::string_view text, std::string& fixed);

// Decodes the JSON text into out (fields the text lacks keep what they held). Only white
// space may follow the value, unless firstOnly: then the text after it is left unread.
template <class T>
core::Result<> Decode(std::string_view text, T& out, bool firstOnly) {
  std::string fixed;
  reader r(validText(text, fixed));
  if (auto res = decodeValue(r, out, ""); !res) return res;
  if (firstOnly) return {};
  return r.end();
}

}  // namespace quilo::core::json::stream
