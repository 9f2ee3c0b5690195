// JSON reading and writing of records. A record describes its fields once, in its own order,
// and the same description serves decoding and encoding:
//
//   struct Enrollment {
//     std::string LinkID, ServerName;
//     template <class F, class S> static void Fields(F& f, S& s) {
//       f("link_id", s.LinkID);
//       f("server_name", s.ServerName, core::json::omitempty);
//     }
//   };
//
// Decoding matches keys without regard to letter case (an exact match wins), ignores unknown
// keys, replaces invalid UTF-8 by U+FFFD and names the field that was wrong in its error.
// Encoding writes the fields in order, leaves out empty "omitempty" fields, escapes <, > and &
// as \u003c, \u003e, \u0026, and indents by two blanks when asked.
//
// Supported field types: std::string, bool, integers, double, std::vector<T>,
// std::optional<T> (absent when nullopt), std::map<std::string, T>, records with Fields, and
// core::json::Value (any JSON, kept as it is).
#pragma once

#include <concepts>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"

namespace quilo::core::json {

using Value = nlohmann::ordered_json;

struct OmitEmpty {};
inline constexpr OmitEmpty omitempty{};

// Parses JSON text into a document tree by the rules of DecodeInto (invalid UTF-8 and lone
// surrogate escapes become U+FFFD, nesting is limited); errors read "json: WHAT at offset N".
Result<Value> Parse(std::string_view text);

// Writes a value: compact, or indented by two blanks per level. No final line feed.
std::string Dump(const Value& v, bool indent = false);

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

std::string kindName(const Value& v);
// Finds a member: exact key first, else the first key equal without regard to letter case.
const Value* findKey(const Value& obj, std::string_view key);

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>)
    return v.empty();
  else if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (std::is_arithmetic_v<T>)
    return v == 0;
  else if constexpr (IsVector<T>::value || IsMap<T>::value)
    return v.empty();
  else if constexpr (IsOptional<T>::value)
    return !v.has_value();
  else if constexpr (std::is_same_v<T, Value>)
    return v.is_null();
  else
    return false;  // records are never empty
}

template <class T>
Result<> fromValue(const Value& v, T& out, const std::string& where);

template <class T>
Value toValue(const T& v);

struct Decoder {
  const Value& obj;
  std::string where;
  std::optional<Error> err;

  template <class T>
  void operator()(std::string_view key, T& field) {
    if (err) return;
    const Value* v = findKey(obj, key);
    if (!v) return;
    std::string path = where.empty() ? std::string(key) : where + "." + std::string(key);
    if (auto r = fromValue(*v, field, path); !r) err = r.error();
  }
  template <class T>
  void operator()(std::string_view key, T& field, OmitEmpty) {
    (*this)(key, field);
  }
};

struct Encoder {
  Value obj = Value::object();

  template <class T>
  void operator()(std::string_view key, const T& field) {
    obj[std::string(key)] = toValue(field);
  }
  template <class T>
  void operator()(std::string_view key, const T& field, OmitEmpty) {
    if (!isEmpty(field)) (*this)(key, field);
  }
};

Error typeError(const Value& v, std::string_view want, const std::string& where);

template <class T>
Result<> fromValue(const Value& v, T& out, const std::string& where) {
  if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    if (out) inner = std::move(*out);
    auto r = fromValue(v, inner, where);
    out = std::move(inner);
    return r;
  } else {
    if (v.is_null()) return {};  // null leaves the field as it is
    if constexpr (std::is_same_v<T, Value>) {
      out = v;
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return Fail(typeError(v, "string", where));
      out = v.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_boolean()) return Fail(typeError(v, "bool", where));
      out = v.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      if (v.is_number_integer()) {
        if constexpr (std::is_signed_v<T>) {
          if (v.is_number_unsigned()) {
            auto u = v.get<uint64_t>();
            if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
              return Fail(typeError(v, "integer in range", where));
            out = static_cast<T>(u);
          } else {
            auto i = v.get<int64_t>();
            if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
              return Fail(typeError(v, "integer in range", where));
            out = static_cast<T>(i);
          }
        } else {
          if (!v.is_number_unsigned()) return Fail(typeError(v, "unsigned integer", where));
          auto u = v.get<uint64_t>();
          if (u > std::numeric_limits<T>::max())
            return Fail(typeError(v, "integer in range", where));
          out = static_cast<T>(u);
        }
      } else {
        return Fail(typeError(v, "integer", where));
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.is_number()) return Fail(typeError(v, "number", where));
      out = v.get<T>();
    } else if constexpr (IsVector<T>::value) {
      if (!v.is_array()) return Fail(typeError(v, "array", where));
      T items;
      items.reserve(v.size());
      for (size_t i = 0; i < v.size(); ++i) {
        typename T::value_type item{};
        if (auto r = fromValue(v[i], item, where + "[" + std::to_string(i) + "]"); !r) return r;
        items.push_back(std::move(item));
      }
      out = std::move(items);
    } else if constexpr (IsMap<T>::value) {
      if (!v.is_object()) return Fail(typeError(v, "object", where));
      for (auto it = v.begin(); it != v.end(); ++it) {
        typename T::mapped_type item{};
        if (auto r = fromValue(it.value(), item, where + "[" + it.key() + "]"); !r) return r;
        out[it.key()] = std::move(item);
      }
    } else {
      if (!v.is_object()) return Fail(typeError(v, "object", where));
      Decoder d{v, where, std::nullopt};
      T::Fields(d, out);
      if (d.err) return Fail(*d.err);
    }
    return {};
  }
}

template <class T>
Value toValue(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                       std::is_arithmetic_v<T>) {
    return Value(v);
  } else if constexpr (IsOptional<T>::value) {
    return v ? toValue(*v) : Value();
  } else if constexpr (IsVector<T>::value) {
    Value a = Value::array();
    for (const auto& item : v) a.push_back(toValue(item));
    return a;
  } else if constexpr (IsMap<T>::value) {
    Value o = Value::object();
    for (const auto& [k, item] : v) o[k] = toValue(item);
    return o;
  } else {
    Encoder e;
    T::Fields(e, v);
    return std::move(e.obj);
  }
}

}  // namespace detail

// Decodes a JSON value into a record (or any supported type); fields the value lacks keep
// what they held.
template <class T>
Result<> FromValue(const Value& v, T& out) {
  return detail::fromValue(v, out, "");
}

template <class T>
Value ToValue(const T& v) {
  return detail::toValue(v);
}

namespace stream {
template <class T>
Result<> Decode(std::string_view text, T& out, bool firstOnly);
}

// Decodes JSON text into out without building a document tree (json_stream.h), by the same
// rules as FromValue. Only white space may follow the value (files, documents).
template <class T>
Result<> DecodeInto(std::string_view text, T& out) {
  return stream::Decode(text, out, false);
}

// As DecodeInto, but reads the first value of the text and leaves whatever follows it
// unread, as a reader of a stream does: the rule for answers of HTTP peers.
template <class T>
Result<> DecodeFirstInto(std::string_view text, T& out) {
  return stream::Decode(text, out, true);
}

template <class T>
Result<T> Decode(std::string_view text) {
  T out{};
  if (auto r = DecodeInto(text, out); !r) return Fail(r.error());
  return out;
}

// Compact encoding, no final line feed.
template <class T>
std::string Encode(const T& v) {
  return Dump(ToValue(v), false);
}

// Indented by two blanks per level, no final line feed.
template <class T>
std::string EncodeIndent(const T& v) {
  return Dump(ToValue(v), true);
}

}  // namespace quilo::core::json

#include "core/json_stream.h"  // the definitions behind DecodeInto
