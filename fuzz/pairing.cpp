// What the relay and the configuration put on the operator's screen at pairing: the relay's
// pairing code, the relay URL and the server name (NUL-separated) go into the pairing URI,
// the typed-code grouping and the QR drawing. The URI's parameters decode back to the inputs,
// and the drawing has the size its symbol implies.
#include "agent/pairing.h"

#include <string>

#include "core/qr.h"
#include "core/utf8.h"
#include "fuzz.h"

namespace {

using namespace quilo;

size_t runes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += core::DecodeRune(s, i).width;
  return n;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of one form-encoded parameter, requiring the canonical form.
std::string formValue(std::string_view uri, std::string_view name) {
  size_t at = uri.find((name == "code" ? "?" : "&") + std::string(name) + "=");
  fuzz::Require(at != std::string_view::npos, "the URI has every parameter", uri);
  std::string_view v = uri.substr(at + name.size() + 2);
  v = v.substr(0, v.find('&'));
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      bool escape = i + 2 < v.size() && hexValue(v[i + 1]) >= 0 && hexValue(v[i + 2]) >= 0;
      fuzz::Require(escape, "an escape is % and two upper-case digits", uri);
      out += static_cast<char>(hexValue(v[i + 1]) * 16 + hexValue(v[i + 2]));
      i += 2;
    } else {
      bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '_' || c == '.' || c == '~';
      fuzz::Require(plain, "only unreserved characters stay as they are", uri);
      out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::Split(fuzz::Text(data, size), '\0', 3);
  parts.resize(3);
  const std::string code(parts[0]), relay(parts[1]), server(parts[2]);

  std::string grouped = agent::groupCode(code);
  size_t n = runes(code);
  fuzz::Require(runes(grouped) == n + (n > 0 ? (n - 1) / 4 : 0), "a '-' after every four", grouped);

  const std::string uri =
      agent::PairingURI(relay, code, server, std::string(16, 'k'), std::string(32, 'o'));
  fuzz::Require(uri.starts_with("quilo://pair?code="), "the URI starts with the code", uri);
  fuzz::Require(formValue(uri, "code") == code && formValue(uri, "relay") == relay &&
                    formValue(uri, "server") == server,
                "the parameters decode to the inputs", uri);

  auto lines = agent::qrLines(uri, data[0] % 2 == 1);
  if (!lines) {
    fuzz::Require(uri.size() > core::kQRMaxBytes, "only a text too long fails", uri);
    return 0;
  }
  const size_t side = runes(lines->front()) - 4;
  fuzz::Require(side >= 21 && side <= 177 && (side - 21) % 4 == 0, "a side of 4 v + 17 modules");
  fuzz::Require(lines->size() == (side + 5) / 2, "(N + 5) / 2 lines");
  for (const auto& line : *lines)
    fuzz::Require(runes(line) == side + 4, "lines of N + 4 characters", line);
  return 0;
}
