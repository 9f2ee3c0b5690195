#include "core/format.h"

#include <charconv>
#include <vector>

#include "core/utf8.h"

namespace quilo::core {
namespace {

// Printable as Go's unicode.IsPrint sees it, for the characters that matter in practice:
// controls, format characters (bidirectional marks among them), separators other than the
// ASCII blank, private use. Unassigned code points count as printable here.
bool isPrint(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return false;
  if (r == 0xA0 || r == 0xAD || r == 0x1680 || r == 0x180E) return false;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F) return false;
  if (r == 0x890 || r == 0x891 || r == 0x8E2) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  if (r == 0x110BD || r == 0x110CD || (r >= 0x13430 && r <= 0x1343F)) return false;
  if ((r >= 0x1BCA0 && r <= 0x1BCA3) || (r >= 0x1D173 && r <= 0x1D17A)) return false;
  if (r >= 0xE0100 && r <= 0xE01EF) return true;  // variation selectors (marks)
  if (r >= 0xE0000) return false;
  return true;
}

const char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

struct Spec {
  bool minus = false, zero = false, plus = false, space = false, sharp = false;
  int width = -1;
  int precision = -1;
};

void pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  size_t n = 0;
  for (size_t i = 0; i < body.size();) {
    i += DecodeRune(body, i).width;
    ++n;
  }
  size_t width = sp.width < 0 ? 0 : static_cast<size_t>(sp.width);
  if (n >= width) {
    out += body;
    return;
  }
  size_t fill = width - n;
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string intText(const Arg& a, const Spec& sp) {
  std::string s = a.kind() == Arg::Kind::Uint ? std::to_string(a.u()) : std::to_string(a.i());
  if (sp.plus && s[0] != '-') s.insert(s.begin(), '+');
  return s;
}

std::string floatText(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Natural text of a value, as %v prints it.
std::string valueText(const Arg& a, const Spec& sp) {
  switch (a.kind()) {
    case Arg::Kind::Str:
    case Arg::Kind::Err:
      return std::string(a.str());
    case Arg::Kind::Int:
    case Arg::Kind::Uint:
      return intText(a, sp);
    case Arg::Kind::Bool:
      return a.i() ? "true" : "false";
    case Arg::Kind::Dur:
      return FormatDuration(Duration(a.i()));
    case Arg::Kind::Float:
      return floatText(a.f());
  }
  return {};
}

const char* typeName(const Arg& a) {
  switch (a.kind()) {
    case Arg::Kind::Str: return "string";
    case Arg::Kind::Int: return "int";
    case Arg::Kind::Uint: return "uint";
    case Arg::Kind::Bool: return "bool";
    case Arg::Kind::Err: return "error";
    case Arg::Kind::Dur: return "time.Duration";
    case Arg::Kind::Float: return "float64";
  }
  return "?";
}

std::string badVerb(char verb, const Arg& a) {
  std::string s = "%!";
  s += verb;
  s += '(';
  s += typeName(a);
  s += '=';
  s += valueText(a, Spec{});
  s += ')';
  return s;
}

std::string hexText(const Arg& a, bool upper) {
  std::string s;
  if (a.kind() == Arg::Kind::Str || a.kind() == Arg::Kind::Err) {
    for (unsigned char c : a.str()) appendHex(s, c, 2);
  } else {
    bool neg = a.kind() == Arg::Kind::Int && a.i() < 0;
    uint64_t v = a.kind() == Arg::Kind::Uint ? a.u() : neg ? 0 - static_cast<uint64_t>(a.i())
                                                           : static_cast<uint64_t>(a.i());
    do {
      s.insert(s.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v);
    if (neg) s.insert(s.begin(), '-');
  }
  if (upper)
    for (char& c : s)
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Formats; wrapped collects the Error arguments of %w when it is non-null.
std::string formatImpl(std::string_view f, std::initializer_list<Arg> args,
                       std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  auto next = args.begin();
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-') sp.minus = true;
      else if (fl == '0') sp.zero = true;
      else if (fl == '+') sp.plus = true;
      else if (fl == ' ') sp.space = true;
      else if (fl == '#') sp.sharp = true;
      else break;
    }
    // Widths and precisions beyond a million are refused as Go refuses them: a written one
    // takes the rest of the format with it, one given by '*' prints as bad.
    constexpr int64_t kTooLarge = 1000000;
    auto number = [&](int& into, const char* bad) {
      if (i < f.size() && f[i] == '*' && next != args.end()) {
        int64_t v = next->i();
        if (v > kTooLarge || v < -kTooLarge) {
          out += bad;
          v = -1;
        }
        into = static_cast<int>(v);
        ++next;
        ++i;
        return;
      }
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        if (into > kTooLarge) {
          i = f.size();
          return;
        }
        into = (into < 0 ? 0 : into) * 10 + (f[i] - '0');
        ++i;
      }
    };
    number(sp.width, "%!(BADWIDTH)");
    if (i < f.size() && f[i] == '.') {
      ++i;
      sp.precision = 0;
      number(sp.precision, "%!(BADPREC)");
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = *next++;
    const bool textual = a.kind() == Arg::Kind::Str || a.kind() == Arg::Kind::Err;
    const bool integral = a.kind() == Arg::Kind::Int || a.kind() == Arg::Kind::Uint;
    switch (verb) {
      case 's':
        if (textual) {
          std::string_view s = a.str();
          if (sp.precision >= 0) s = CutRunes(s, static_cast<size_t>(sp.precision));
          pad(out, s, sp, false);
        } else if (a.kind() == Arg::Kind::Dur) {
          pad(out, valueText(a, sp), sp, false);
        } else {
          out += badVerb(verb, a);
        }
        break;
      case 'v':
        if (textual && sp.precision >= 0)
          pad(out, CutRunes(a.str(), static_cast<size_t>(sp.precision)), sp, false);
        else
          pad(out, valueText(a, sp), sp, integral || a.kind() == Arg::Kind::Float);
        break;
      case 'w':
        if (a.kind() == Arg::Kind::Err) {
          if (wrapped) wrapped->push_back(*a.err());
          pad(out, a.str(), sp, false);
        } else {
          out += badVerb(verb, a);
        }
        break;
      case 'd':
        if (integral)
          pad(out, intText(a, sp), sp, true);
        else
          out += badVerb(verb, a);
        break;
      case 'q':
        if (textual) {
          std::string_view s = a.str();
          if (sp.precision >= 0) s = CutRunes(s, static_cast<size_t>(sp.precision));
          pad(out, Quote(s), sp, false);
        } else {
          out += badVerb(verb, a);
        }
        break;
      case 'x':
      case 'X':
        if (textual || integral)
          pad(out, hexText(a, verb == 'X'), sp, integral);
        else
          out += badVerb(verb, a);
        break;
      case 't':
        if (a.kind() == Arg::Kind::Bool)
          pad(out, valueText(a, sp), sp, false);
        else
          out += badVerb(verb, a);
        break;
      default:
        out += badVerb(verb, a);
    }
  }
  if (next != args.end()) {
    out += "%!(EXTRA ";
    for (bool first = true; next != args.end(); ++next, first = false) {
      if (!first) out += ", ";
      out += typeName(*next);
      out += '=';
      out += valueText(*next, Spec{});
    }
    out += ')';
  }
  return out;
}

// Go's fmtFrac and fmtInt for Duration.String, writing into the end of buf.
size_t fmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

std::string FormatArgs(std::string_view format, std::initializer_list<Arg> args) {
  return formatImpl(format, args, nullptr);
}

Error ErrorfArgs(std::string_view format, std::initializer_list<Arg> args) {
  std::vector<Error> wrapped;
  std::string msg = formatImpl(format, args, &wrapped);
  if (wrapped.empty()) return Error(std::move(msg));
  return Error::Wrapping(std::move(msg), std::move(wrapped));
}

std::string_view CutRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) i += DecodeRune(s, i).width;
  return s.substr(0, i);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (!d.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrint(r)) {
      out.append(s.substr(i, d.width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    i += d.width;
  }
  out += '"';
  return out;
}

std::string FormatDuration(Duration d) {
  // Go's time.Duration.String, written anew.
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1000000000ULL) {
    int prec = 0;
    w--;
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[w] = 's';
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µs": U+00B5 in UTF-8
      buf[w] = 's';
      buf[--w] = static_cast<char>(0xB5);
      buf[--w] = static_cast<char>(0xC2);
    } else {
      prec = 6;
      buf[w] = 's';
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace quilo::core
