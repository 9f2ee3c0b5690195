// The logon pipe as a client process writes to it: lines cut from the input, the BEGIN line,
// the escaping of texts, and a whole conversation up to the configuration (which this target
// never has). Lines stay within the limit without their ends; a BEGIN that parses, rebuilt
// from its fields, parses to the same (less the carriage returns that escaping drops); escaping
// round-trips every text without carriage returns; a conversation answers with at most one line,
// PONG or a denial.
#include <string>

#include "core/context.h"
#include "fuzz.h"
#include "winlogon/memstream_test.h"
#include "winlogon/protocol.h"
#include "winlogon/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quilo;
  using namespace quilo::winlogon;
  std::string_view text = fuzz::Text(data, size);
  core::Context ctx = core::Context::Background();

  {
    memPipe p;
    (void)p.client.Write(ctx, text);
    p.client.Close();
    lineBuffer lines;
    for (auto line = lines.ReadLine(ctx, p.server); line; line = lines.ReadLine(ctx, p.server)) {
      fuzz::Require(line->size() < kMaxLine && line->find('\n') == std::string::npos &&
                        !line->ends_with('\r'),
                    "a line is within the limit, without its end", *line);
      auto begin = parseBegin(*line);
      if (!begin) continue;
      std::string rebuilt = "BEGIN 1 " + std::to_string(begin->Session) + " " + begin->Usage + " " +
                            escape(begin->User);
      std::string user = begin->User;  // escaping drops carriage returns
      std::erase(user, '\r');
      auto again = parseBegin(rebuilt);
      fuzz::Require(again && again->Session == begin->Session && again->Usage == begin->Usage &&
                        again->User == user,
                    "a rebuilt BEGIN parses to the same", rebuilt);
    }
  }

  std::string plain(text);
  std::erase(plain, '\r');
  std::string escaped = escape(plain);
  fuzz::Require(escaped.find_first_of("\r\n") == std::string::npos && unescape(escaped) == plain,
                "escaping round-trips", escaped);

  for (bool system : {false, true}) {
    memPipe p;
    (void)p.client.Write(ctx, text);
    p.client.Close();
    Server server;
    server.LoadConfig = []() -> core::Result<agent::Config> {
      return core::Fail("no configuration");
    };
    server.Session = [](uint32_t id) -> core::Result<Session> {
      Session s;
      s.ID = id;
      return s;
    };
    server.Version = "0.3.0";
    server.Serve(ctx, p.server, system);
    p.server.Close();
    std::string sent;
    char buf[512];
    for (auto n = p.client.Read(ctx, buf); n && *n > 0; n = p.client.Read(ctx, buf))
      sent.append(buf, *n);
    fuzz::Require(sent.empty() || sent == "PONG 1 0.3.0\n" ||
                      (sent.starts_with("RESULT deny ") && sent.find('\n') == sent.size() - 1),
                  "a conversation without configuration answers one line at most", sent);
  }
  return 0;
}
