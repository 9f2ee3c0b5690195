#include "core/url.h"

#include <vector>

#include "core/format.h"

namespace quilo::core {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Every '%' must start a two-digit hexadecimal escape.
std::optional<std::string> checkEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      std::string_view bad = s.substr(i, 3);
      return Sprintf("invalid URL escape %q", bad);
    }
    i += 2;
  }
  return std::nullopt;
}

// Escapes the bytes that may not appear in a URL as they are (blanks, quotes, angle brackets,
// non-ASCII bytes and the like); existing escapes and reserved characters stay.
std::string escapeUnsafe(std::string_view s, bool query) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool safe = c > 0x20 && c < 0x7f && c != '"' && c != '<' && c != '>' && c != '\\' && c != '^' &&
                c != '`' && c != '{' && c != '|' && c != '}' && (query || c != '?');
    if (safe) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Characters allowed in a host name or in user information, besides escapes.
bool validHostByte(unsigned char c) {
  if (c >= 0x80 || isAlpha(c) || isDigit(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '%':
      return true;
    default:
      return false;
  }
}

bool validUserByte(unsigned char c) { return validHostByte(c) || c == ':' || c == '@'; }

bool validPort(std::string_view p) {
  for (char c : p)
    if (!isDigit(c)) return false;
  return true;
}

std::optional<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::string("missing ']' in host");
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || !validPort(rest.substr(1))))
      return Sprintf("invalid port %q after host", rest);
    std::string_view literal = host.substr(1, close - 1);
    size_t zone = literal.find('%');  // a zone ("%25eth0") may follow the address
    for (size_t i = 0; i < literal.size(); ++i) {
      char c = literal[i];
      bool ok = i < zone ? isHex(c) || c == ':' || c == '.' : validHostByte(c);
      if (!ok) return Sprintf("invalid character %q in host name", std::string(1, c));
    }
    return std::nullopt;
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!validPort(port.substr(1))) return Sprintf("invalid port %q after host", port);
    host = host.substr(0, colon);
  }
  for (unsigned char c : host)
    if (!validHostByte(c))
      return Sprintf("invalid character %q in host name", std::string(1, static_cast<char>(c)));
  if (auto e = checkEscapes(host)) return e;
  return std::nullopt;
}

// Removes "." and ".." segments (RFC 3986 5.2.4).
std::string removeDotSegments(std::string_view path) {
  if (path.empty()) return "";
  std::vector<std::string_view> out;
  bool absolute = path[0] == '/';
  size_t pos = absolute ? 1 : 0;
  bool trailingSlash = false;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    std::string_view seg =
        path.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    bool last = next == std::string_view::npos;
    trailingSlash = false;
    if (seg == ".") {
      trailingSlash = true;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailingSlash = true;
    } else {
      out.push_back(seg);
    }
    if (last) break;
    pos = next + 1;
  }
  std::string r = absolute ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) r += '/';
    r += out[i];
  }
  if (trailingSlash && (r.empty() || r.back() != '/')) r += '/';
  return r;
}

}  // namespace

Result<URL> ParseURL(std::string_view raw) {
  auto fail = [&](std::string_view reason) { return Fail(Errorf("parse %q: %s", raw, reason)); };
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");

  URL u;
  std::string_view rest = raw;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.Fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, '+', '-' or '.', ending at ':'.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.Scheme = std::string(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!u.Scheme.empty() && !rest.empty() && rest[0] != '/') {
    u.Opaque = std::string(rest);
    return u;
  }
  if (u.Scheme.empty()) {
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos)
      return fail("first path segment in URL cannot contain colon");
  }
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      for (unsigned char c : info)
        if (!validUserByte(c)) return fail("net/url: invalid userinfo");
      if (checkEscapes(info)) return fail("net/url: invalid userinfo");
      URL::UserInfo ui;
      if (size_t colon = info.find(':'); colon != std::string_view::npos) {
        ui.Username = std::string(info.substr(0, colon));
        ui.Password = std::string(info.substr(colon + 1));
      } else {
        ui.Username = std::string(info);
      }
      u.User = std::move(ui);
      authority = authority.substr(at + 1);
    }
    if (auto e = parseHost(authority)) return fail(*e);
    u.Host = std::string(authority);
  }
  if (auto e = checkEscapes(rest)) return fail(*e);
  u.Path = std::string(rest);
  return u;
}

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
  }
  if (size_t colon = h.rfind(':'); colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = Host;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return "";
    h = h.substr(close + 1);
    return h.starts_with(":") ? std::string(h.substr(1)) : "";
  }
  size_t colon = h.rfind(':');
  return colon == std::string_view::npos ? "" : std::string(h.substr(colon + 1));
}

std::string URL::RequestURI() const {
  std::string r = Opaque.empty() ? escapeUnsafe(Path, false) : Opaque;
  if (r.empty()) r = "/";
  if (!RawQuery.empty()) r += "?" + escapeUnsafe(RawQuery, true);
  return r;
}

namespace {

std::string format(const URL& u, bool redact) {
  std::string s;
  if (!u.Scheme.empty()) s += u.Scheme + ":";
  if (!u.Opaque.empty()) {
    s += u.Opaque;
  } else {
    std::string path = escapeUnsafe(u.Path, false);
    if (!u.Scheme.empty() || !u.Host.empty() || u.User) {
      s += "//";
      if (u.User) {
        s += u.User->Username;
        if (u.User->Password) s += ":" + (redact ? std::string("xxxxx") : *u.User->Password);
        s += "@";
      }
      s += u.Host;
      // After an authority the path must start with a slash, or it would read as the port.
      if (!path.empty() && path[0] != '/') s += '/';
    } else if (path.starts_with("//")) {
      // Without an authority, "//" would make the path's first segment read as a host: a
      // "/." segment in front keeps it a path that resolves to the same one.
      s += "/.";
    } else if (path.substr(0, path.find('/')).find(':') != std::string::npos) {
      s += "./";  // a colon in the first segment would read as the end of a scheme
    }
    s += path;
  }
  if (!u.RawQuery.empty()) s += "?" + escapeUnsafe(u.RawQuery, true);
  if (!u.Fragment.empty()) s += "#" + u.Fragment;
  return s;
}

}  // namespace

std::string URL::String() const { return format(*this, false); }
std::string URL::Redacted() const { return format(*this, true); }

URL URL::ResolveReference(const URL& ref) const {
  URL t = ref;
  if (!ref.Scheme.empty()) {
    t.Path = removeDotSegments(ref.Path);
    return t;
  }
  t.Scheme = Scheme;
  if (!ref.Host.empty() || ref.User) {
    t.Path = removeDotSegments(ref.Path);
    return t;
  }
  t.User = User;
  t.Host = Host;
  if (ref.Path.empty()) {
    t.Path = Path;
    if (ref.RawQuery.empty()) {
      t.RawQuery = RawQuery;
      if (ref.Fragment.empty()) t.Fragment = Fragment;
    }
    return t;
  }
  if (ref.Path[0] == '/') {
    t.Path = removeDotSegments(ref.Path);
    return t;
  }
  std::string merged;
  if (!Host.empty() && Path.empty()) {
    merged = "/" + ref.Path;
  } else {
    size_t slash = Path.rfind('/');
    merged = (slash == std::string::npos ? std::string() : Path.substr(0, slash + 1)) + ref.Path;
  }
  t.Path = removeDotSegments(merged);
  return t;
}

Result<URL> URL::Parse(std::string_view ref) const {
  auto r = ParseURL(ref);
  if (!r) return r;
  return ResolveReference(*r);
}

}  // namespace quilo::core
