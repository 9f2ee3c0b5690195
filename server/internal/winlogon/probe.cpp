/*
 * Dials the pipe, turns away a server that is not LocalSystem before sending anything, then writes
 * one PING line and parses what a single read returns. The parser shortens its view from the front
 * as it goes, and Ping accepts the result only when the protocol version equals its own.
 */
#include "winlogon/probe.h"

#include <array>
#include <charconv>

#include "core/format.h"
#include "winlogon/pipe.h"
#include "winlogon/protocol.h"

namespace quilo::winlogon {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool space(char c) { return blank(c) || c == '\n' || c == '\v' || c == '\f'; }

void skipBlanks(std::string_view& s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
}

}  // namespace

std::optional<pong> scanPong(std::string_view s) {
  // The literal word, then a number and a word, each after blanks on the same line; what
  // follows the word is not looked at.
  if (!s.starts_with("PONG")) return std::nullopt;
  s.remove_prefix(4);
  skipBlanks(s);
  pong p;
  // Both indexes start past an optional sign: "+12 x" gives sign 1 and end 3, while a lone "+"
  // leaves them equal, which means no digits.
  size_t sign = s.starts_with('+') || s.starts_with('-') ? 1 : 0, end = sign;
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
  if (end == sign) return std::nullopt;
  const char* from = s.data() + (s.starts_with('+') ? 1 : 0);  // from_chars takes no '+'
  // A number too large for int64_t is refused like a malformed one.
  if (std::from_chars(from, s.data() + end, p.version).ec != std::errc()) return std::nullopt;
  s.remove_prefix(end);
  // A newline is not a blank here, so "PONG 1\n0.3.0" yields no word and gives nullopt.
  skipBlanks(s);
  size_t n = 0;
  while (n < s.size() && !space(s[n])) ++n;
  if (n == 0) return std::nullopt;
  p.word = std::string(s.substr(0, n));
  return p;
}

core::Result<std::string> Ping(const core::Context& ctx, std::string_view name) {
  auto conn = Dial(ctx, name);
  if (!conn) return core::Fail(core::Errorf("служба Quilo ID не отвечает: %w", conn.error()));
  if (!conn->System) return core::Fail("канал Quilo ID открыт не службой SYSTEM — подмена");
  core::Context io = ctx.WithTimeout(kPingIOLimit);
  if (auto r = conn->Write(io, core::Sprintf("PING %d\n", kProtocolVersion)); !r)
    return core::Fail(r.error());
  std::array<char, kPingMaxAnswer> buf;
  auto n = conn->Read(io, buf);
  if (!n) return core::Fail(n.error());
  std::string_view answer(buf.data(), *n);
  auto p = scanPong(answer);
  if (!p || p->version != kProtocolVersion)
    return core::Fail(core::Errorf("неожиданный ответ службы: %.40q", answer));
  return unescape(p->word);
}

}  // namespace quilo::winlogon
