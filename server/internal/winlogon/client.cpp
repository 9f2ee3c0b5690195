/*
 * Each exchange writes one newline-terminated line, then reads replies until the expected one
 * arrives. RequestVersion needs a single reply, while RunLogon loops, collecting texts in a
 * LogonOutcome until a RESULT line ends it. Free text is escaped on the way out and unescaped on
 * the way in.
 */
#include "winlogon/client.h"

#include "core/format.h"

namespace quilo::winlogon {
namespace {

core::Result<> sendLine(const core::Context& ctx, Stream& conn, std::string line) {
  line += '\n';
  return conn.Write(ctx, line);
}

core::Error unexpected(std::string_view line) {
  return core::Errorf("%w: unexpected line %.40q", ErrProtocol, line);
}

}  // namespace

core::Result<std::string> RequestVersion(const core::Context& ctx, Stream& conn) {
  if (auto r = sendLine(ctx, conn, core::Sprintf("PING %d", kProtocolVersion)); !r)
    return core::Fail(r.error());
  lineBuffer lines;
  auto line = lines.ReadLine(ctx, conn);
  if (!line) return core::Fail(line.error());
  // The trailing space belongs to the prefix: with version 1, both "PONG 10 x" and a bare "PONG 1"
  // are refused.
  const std::string prefix = core::Sprintf("PONG %d ", kProtocolVersion);
  if (!line->starts_with(prefix)) return core::Fail(unexpected(*line));
  return unescape(std::string_view(*line).substr(prefix.size()));
}

core::Result<LogonOutcome> RunLogon(const core::Context& ctx, Stream& conn, const Begin& begin,
                                    const AnswerFn& answer) {
  if (auto r = sendLine(ctx, conn,
                        core::Sprintf("BEGIN %d %d %s %s", kProtocolVersion, begin.Session,
                                      begin.Usage, escape(begin.User)));
      !r)
    return core::Fail(r.error());
  LogonOutcome out;
  lineBuffer lines;
  for (;;) {
    auto line = lines.ReadLine(ctx, conn);
    if (!line) return core::Fail(line.error());
    std::string_view l = *line;
    if (l.starts_with("PROMPT ")) {
      out.Prompts.push_back(unescape(l.substr(7)));
      // Without a callback the reply is an empty ANSWER, since calling an empty std::function
      // would throw.
      std::string text = answer ? answer(out.Prompts.back()) : std::string();
      if (auto r = sendLine(ctx, conn, "ANSWER " + escape(text)); !r) return core::Fail(r.error());
    } else if (l.starts_with("INFO ")) {
      out.Infos.push_back(unescape(l.substr(5)));
    } else if (l == "RESULT allow" || l == "RESULT password") {
      out.Result = l.substr(7);
      return out;
    } else if (l.starts_with("RESULT deny ")) {
      out.Result = "deny";
      out.Text = unescape(l.substr(12));
      return out;
    } else {
      return core::Fail(unexpected(l));
    }
  }
}

}  // namespace quilo::winlogon
