#include "core/json_stream.h"

#include <charconv>
#include <cstring>

#include "core/format.h"
#include "core/utf8.h"

namespace quilo::core::json::stream {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view validText(std::string_view text, std::string& fixed) {
  // Nearly all of a bundle is ASCII; only the rest needs the full check.
  size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  if (i == text.size() || core::ValidUTF8(text.substr(i))) return text;
  fixed = core::ToValidUTF8(text);
  return fixed;
}

core::Error reader::syntax(std::string_view what) const {
  return core::Errorf("json: %s at offset %d", what, pos_);
}

void reader::space() {
  if (pos_ == 0 && text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;  // a byte order mark
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

char reader::peek() {
  space();
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

core::Result<std::string_view> reader::readString() {
  if (peek() != '"') return core::Fail(syntax("string expected"));
  const size_t start = ++pos_;
  // The common case: no escape, a view into the text.
  size_t i = start;
  while (i < text_.size()) {
    unsigned char c = static_cast<unsigned char>(text_[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++i;
  }
  if (i < text_.size() && text_[i] == '"') {
    pos_ = i + 1;
    return text_.substr(start, i - start);
  }
  scratch_.assign(text_.substr(start, i - start));
  pos_ = i;
  // The four hexadecimal digits at text_[at], or -1.
  auto hex4 = [&](size_t at) -> int {
    if (at + 4 > text_.size()) return -1;
    int v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int h = hexValue(text_[at + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  };
  while (pos_ < text_.size()) {
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return std::string_view(scratch_);
    }
    if (c < 0x20) return core::Fail(syntax("control character in string"));
    if (c != '\\') {
      scratch_.push_back(static_cast<char>(c));
      ++pos_;
      continue;
    }
    if (++pos_ >= text_.size()) break;
    char e = text_[pos_++];
    switch (e) {
      case '"':
        scratch_.push_back('"');
        break;
      case '\\':
        scratch_.push_back('\\');
        break;
      case '/':
        scratch_.push_back('/');
        break;
      case 'b':
        scratch_.push_back('\b');
        break;
      case 'f':
        scratch_.push_back('\f');
        break;
      case 'n':
        scratch_.push_back('\n');
        break;
      case 'r':
        scratch_.push_back('\r');
        break;
      case 't':
        scratch_.push_back('\t');
        break;
      case 'u': {
        int u = hex4(pos_);
        if (u < 0) return core::Fail(syntax("invalid \\u escape"));
        pos_ += 4;
        char32_t rune = static_cast<char32_t>(u);
        // A surrogate counts only as the high half of a pair; a lone half (a string cut
        // inside a character by its writer) reads as U+FFFD, and what follows it is read on
        // its own.
        if (u >= 0xD800 && u <= 0xDFFF) {
          rune = core::kRuneError;
          int low = u <= 0xDBFF && pos_ + 1 < text_.size() && text_[pos_] == '\\' &&
                            text_[pos_ + 1] == 'u'
                        ? hex4(pos_ + 2)
                        : -1;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            pos_ += 6;
            rune = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                   (static_cast<char32_t>(low) - 0xDC00);
          }
        }
        core::AppendRune(scratch_, rune);
        break;
      }
      default:
        return core::Fail(syntax("invalid escape in string"));
    }
  }
  return core::Fail(syntax("unterminated string"));
}

core::Result<Value> reader::readNumber() {
  space();
  const size_t start = pos_;
  size_t i = pos_;
  bool negative = i < text_.size() && text_[i] == '-';
  if (negative) ++i;
  if (i >= text_.size() || !isDigit(text_[i])) return core::Fail(syntax("invalid number"));
  if (text_[i] == '0')
    ++i;
  else
    while (i < text_.size() && isDigit(text_[i])) ++i;
  bool integer = true;
  if (i < text_.size() && text_[i] == '.') {
    integer = false;
    if (++i >= text_.size() || !isDigit(text_[i])) return core::Fail(syntax("invalid number"));
    while (i < text_.size() && isDigit(text_[i])) ++i;
  }
  if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
    integer = false;
    ++i;
    if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
    if (i >= text_.size() || !isDigit(text_[i])) return core::Fail(syntax("invalid number"));
    while (i < text_.size() && isDigit(text_[i])) ++i;
  }
  const char* b = text_.data() + start;
  const char* e = text_.data() + i;
  pos_ = i;
  if (integer) {
    // As nlohmann reads them: unsigned when not negative, signed otherwise, floating point
    // when out of range of both.
    if (negative) {
      int64_t v = 0;
      if (auto r = std::from_chars(b, e, v); r.ec == std::errc() && r.ptr == e)
        return Value(v);
    } else {
      uint64_t v = 0;
      if (auto r = std::from_chars(b, e, v); r.ec == std::errc() && r.ptr == e)
        return Value(v);
    }
  }
  double d = 0;
  auto r = std::from_chars(b, e, d);
  if (r.ec != std::errc() || r.ptr != e) return core::Fail(syntax("number out of range"));
  return Value(d);
}

core::Result<bool> reader::readBool() {
  space();
  if (text_.substr(pos_).starts_with("true")) {
    pos_ += 4;
    return true;
  }
  if (text_.substr(pos_).starts_with("false")) {
    pos_ += 5;
    return false;
  }
  return core::Fail(syntax("invalid literal"));
}

core::Result<> reader::readNull() {
  space();
  if (!text_.substr(pos_).starts_with("null")) return core::Fail(syntax("invalid literal"));
  pos_ += 4;
  return {};
}

core::Result<> reader::begin(char open) {
  if (peek() != open) return core::Fail(syntax(open == '{' ? "object expected" : "array expected"));
  if (depth_ >= kMaxDepth) return core::Fail(syntax("nesting too deep"));
  ++pos_;
  ++depth_;
  first_.push_back(true);
  return {};
}

core::Result<bool> reader::next(char close) {
  space();
  if (pos_ >= text_.size()) return core::Fail(syntax("unexpected end of text"));
  if (first_.back()) {
    first_.back() = false;
    if (text_[pos_] == close) {
      ++pos_;
      --depth_;
      first_.pop_back();
      return false;
    }
    return true;
  }
  if (text_[pos_] == close) {
    ++pos_;
    --depth_;
    first_.pop_back();
    return false;
  }
  if (text_[pos_] != ',') return core::Fail(syntax("',' or end of container expected"));
  ++pos_;
  return true;
}

core::Result<> reader::colon() {
  space();
  if (pos_ >= text_.size() || text_[pos_] != ':') return core::Fail(syntax("':' expected"));
  ++pos_;
  return {};
}

core::Result<> reader::skip() {
  switch (peek()) {
    case '{': {
      if (auto b = begin('{'); !b) return b;
      for (;;) {
        auto more = next('}');
        if (!more) return core::Fail(more.error());
        if (!*more) return {};
        if (auto k = readString(); !k) return core::Fail(k.error());
        if (auto c = colon(); !c) return c;
        if (auto s = skip(); !s) return s;
      }
    }
    case '[': {
      if (auto b = begin('['); !b) return b;
      for (;;) {
        auto more = next(']');
        if (!more) return core::Fail(more.error());
        if (!*more) return {};
        if (auto s = skip(); !s) return s;
      }
    }
    default: {
      auto v = describe();
      if (!v) return core::Fail(v.error());
      return {};
    }
  }
}

core::Result<Value> reader::describe() {
  char c = peek();
  switch (c) {
    case '{':
    case '[': {
      if (auto s = skip(); !s) return core::Fail(s.error());
      return c == '{' ? Value::object() : Value::array();
    }
    case '"': {
      auto s = readString();
      if (!s) return core::Fail(s.error());
      return Value(std::string(*s));
    }
    case 't':
    case 'f': {
      auto b = readBool();
      if (!b) return core::Fail(b.error());
      return Value(*b);
    }
    case 'n': {
      if (auto n = readNull(); !n) return core::Fail(n.error());
      return Value(nullptr);
    }
    default:
      if (c == '-' || isDigit(c)) return readNumber();
      return core::Fail(syntax(c ? "invalid character" : "unexpected end of text"));
  }
}

core::Result<Value> reader::readValue() {
  switch (peek()) {
    case '{': {
      if (auto b = begin('{'); !b) return core::Fail(b.error());
      Value obj = Value::object();
      for (;;) {
        auto more = next('}');
        if (!more) return core::Fail(more.error());
        if (!*more) return obj;
        auto k = readString();
        if (!k) return core::Fail(k.error());
        std::string key(*k);
        if (auto c = colon(); !c) return core::Fail(c.error());
        auto v = readValue();
        if (!v) return v;
        obj[key] = std::move(*v);  // a key given twice keeps its first place, the later value
      }
    }
    case '[': {
      if (auto b = begin('['); !b) return core::Fail(b.error());
      Value arr = Value::array();
      for (;;) {
        auto more = next(']');
        if (!more) return core::Fail(more.error());
        if (!*more) return arr;
        auto v = readValue();
        if (!v) return v;
        arr.push_back(std::move(*v));
      }
    }
    default: {
      const bool negative = peek() == '-';
      auto v = describe();
      // "-0" stays the negative zero it writes back as; as an integer it would come back "0".
      if (v && negative && v->is_number_integer() && v->get<int64_t>() == 0) return Value(-0.0);
      return v;
    }
  }
}

core::Result<> reader::end() {
  space();
  if (pos_ != text_.size()) return core::Fail(syntax("invalid character after top-level value"));
  return {};
}

core::Error mismatch(reader& r, std::string_view want, const std::string& where) {
  auto v = r.describe();
  if (!v) return v.error();
  return core::json::detail::typeError(*v, want, where);
}

}  // namespace quilo::core::json::stream
