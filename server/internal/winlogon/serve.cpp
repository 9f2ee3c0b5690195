/*
 * Holds one logon conversation: reads the client's first line, decides who may go on, and ends
 * with at most one RESULT line. Serve goes through the checks in a fixed order (PING, caller,
 * BEGIN, session, configuration, exempt account, user name, scope), and the first one that settles
 * the matter returns. What is left goes to agent::HandleAuth, which talks to the user through
 * conv, the adapter that turns Info and Prompt into protocol lines. The reader, conv and the waits
 * share one context, so cancelling it ends them together.
 */
#include <chrono>

#include "agent/bundle.h"
#include "core/format.h"
#include "winlogon/server.h"

namespace quilo::winlogon {
namespace {

int64_t systemNow() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The service's side of one conversation, as the logon decision talks to the user.
class conv final : public agent::Conversation {
 public:
  conv(const core::Context& ctx, Stream& conn, lineReader& lines)
      : ctx_(ctx), conn_(conn), lines_(lines) {}

  // The text is kept before the write, so a later denial can repeat it even if this write failed.
  core::Result<> Info(std::string_view text) override {
    lastInfo_ = std::string(text);
    return send("INFO", text);
  }

  core::Result<std::string> Prompt(std::string_view text) override {
    // PROMPT goes out first, and then exactly one line is taken as its reply, so prompts and
    // answers stay in step.
    if (auto r = send("PROMPT", text); !r) return core::Fail(r.error());
    auto line = lines_.Next(ctx_);
    if (!line) return core::Fail(line.error());
    std::string_view l = *line;
    if (l != "ANSWER" && !l.starts_with("ANSWER "))
      return core::Fail(core::Errorf("%w: want ANSWER, got %.20q", ErrProtocol, l));
    // sizeof counts the terminating zero, so it is 7, the length of "ANSWER" and its space:
    // "ANSWER 42" leaves "42". The bare keyword has 6 characters, and the minimum keeps the cut
    // within it and leaves an empty answer.
    l.remove_prefix(std::min(l.size(), sizeof "ANSWER"));
    // The limit applies to the text as received, before unescaping.
    if (l.size() > kMaxAnswer) return core::Fail(core::Errorf("%w: answer too long", ErrProtocol));
    return unescape(l);
  }

  // One line, line feed added.
  core::Result<> send(std::string_view line) {
    std::string out(line);
    out += '\n';
    return conn_.Write(ctx_, out);
  }
  core::Result<> send(std::string_view keyword, std::string_view text) {
    // Only the text is escaped; the keyword and the single space after it are what the other side
    // splits on.
    return send(std::string(keyword) + " " + escape(text));
  }

  // The one RESULT line; a failed write is ignored.
  agent::Verdict answer(agent::Verdict v, std::string_view message = {}) {
    switch (v) {
      case agent::Verdict::Allow:
        (void)send("RESULT allow");
        break;
      case agent::Verdict::Password:
        (void)send("RESULT password");
        break;
      case agent::Verdict::Deny: {
        std::string_view text = message;
        // The text of a denial is the caller's message, else the last Info text, else a general
        // sentence, so the RESULT line carries a reason on its own.
        if (text.empty()) text = lastInfo_ ? std::string_view(*lastInfo_) : "Вход не подтверждён.";
        (void)send("RESULT deny", text);
        break;
      }
    }
    return v;
  }

  bool sentInfo() const { return lastInfo_.has_value(); }

 private:
  const core::Context& ctx_;
  Stream& conn_;
  lineReader& lines_;
  // Empty until the first Info, which sentInfo relies on; an Info with an empty text still counts
  // as sent.
  std::optional<std::string> lastInfo_;
};

}  // namespace

agent::Verdict Server::Serve(const core::Context& parent, Stream& conn, bool system) const {
  using agent::Verdict;
  // Calling an empty std::function throws, so both get a working default here and the code below
  // calls them without a check.
  const agent::Logf logf = Logf ? Logf : [](const std::string&) {};
  const agent::Now now = Now ? Now : agent::Now(systemNow);

  // The conversation ends when its time is up, when the line reader stops (the client hung
  // up or broke the protocol) or when Serve returns; every wait for a phone ends with it.
  core::Context ctx = parent.WithTimeout(kConversationLimit);
  lineReader lines(ctx, conn, [ctx] { ctx.Cancel(); });
  // Declared after the reader and so destroyed before it: on every return the context is already
  // cancelled when the reader's destructor runs.
  struct endConversation {
    const core::Context& ctx;
    ~endConversation() { ctx.Cancel(); }
  } watcher{ctx};
  conv c(ctx, conn, lines);

  // The first line has its own limit, derived from ctx, so a silent client is dropped early and a
  // cancelled conversation ends this wait too.
  core::Result<std::string> first = lines.Next(ctx.WithTimeout(kFirstLineWait));
  if (!first) {
    logf(core::Sprintf("winlogon: %v", first.error()));
    return Verdict::Deny;
  }
  // PING is answered before the caller check, so a client without SYSTEM rights can ask for the
  // version. The verdict is still deny, because no logon was decided.
  if (*first == "PING 1") {
    (void)c.send("PONG 1 " + escape(Version));
    return Verdict::Deny;
  }
  // Stands before the session and configuration lookups, so neither is done for another account's
  // client.
  if (!system) {
    logf("SECURITY: winlogon: not a SYSTEM client, only PING is allowed");
    return c.answer(Verdict::Deny, "Quilo ID: нет доступа.");
  }
  auto begin = parseBegin(*first);
  if (!begin) {
    logf(core::Sprintf("winlogon: %v", begin.error()));
    return c.answer(Verdict::Deny, "Quilo ID: ошибка модуля входа.");
  }
  auto session = Session(begin->Session);
  if (!session) {
    logf(core::Sprintf("winlogon: session %d: %v", begin->Session, session.error()));
    return c.answer(Verdict::Deny, "Quilo ID: не удалось определить сеанс.");
  }
  auto config = LoadConfig();
  if (!config) {
    logf(core::Sprintf("winlogon: config: %v", config.error()));
    return c.answer(Verdict::Deny, "Quilo ID не настроен на этом компьютере.");
  }
  config->portalCache = Portal;
  config->eventUploads = Uploads;
  config->guardCommits = Guard;

  // Unlocking wins over the kind of session: an unlock over RDP is "windows-unlock", while the
  // remote address below still names the RDP client.
  std::string service = begin->Usage == "unlock" ? "windows-unlock"
                        : session->Remote        ? "windows-rdp"
                                                 : "windows";
  std::string remoteAddr = !session->Remote              ? "console"
                           : session->ClientAddr.empty() ? "rdp"
                                                         : session->ClientAddr;

  std::string account = agent::WindowsAccount(begin->User);
  // Takes the name as typed, not the shortened account, and comes before the name check, so an
  // exempt account need not be a valid Quilo user name.
  if (config->WindowsExempt(begin->User)) {
    logf(core::Sprintf(
        "SECURITY: windows account %q (session %d, remote %v): exempt from Quilo ID, password "
        "only",
        account, begin->Session, session->Remote));
    // HandleAuth does not run on this path, so the trace for the report is filled by hand.
    agent::Trace trace;
    trace.Method = "exempt";
    trace.Reason = "исключение: вход по паролю без телефона";
    agent::ReportLogin(*config, account, remoteAddr, service, &trace, Verdict::Password, logf);
    return c.answer(Verdict::Password);
  }
  auto user = agent::WindowsUser(begin->User);
  if (!user) {
    // Without a usable name both settings mean the same here, the password alone; any other value,
    // an empty one included, denies.
    if (config->UnpairedUsers == "allow" || config->UnpairedUsers == "password") {
      logf(core::Sprintf(
          "windows account %q: not a Quilo user name, password only (unpaired_users: %s)", account,
          config->UnpairedUsers));
      return c.answer(Verdict::Password);
    }
    logf(core::Sprintf("SECURITY: windows login %q denied: %v", account, user.error()));
    return c.answer(Verdict::Deny, "Для этой учётной записи нет Quilo ID.");
  }
  if (config->WindowsScope() == "remote" && !session->Remote) {
    logf(core::Sprintf("user=%s service=%s: console login, Quilo ID is for RDP only", *user,
                       service));
    return c.answer(Verdict::Password);
  }

  agent::Client client = Client ? Client(*config) : agent::NewClient(config->RelayURL);
  agent::MaybeSync(ctx, *config, Version, now(), logf);

  agent::Trace trace;
  // HandleAuth gets the trace by pointer; the report and the check for "unpaired" below read it
  // afterwards.
  agent::Login login{.User = *user, .RemoteAddr = remoteAddr, .Service = service, .trace = &trace};
  Verdict v = agent::HandleAuth(ctx, *config, client, c, logf, login, now);
  // The report and the log line come before the RESULT line, so a client that has its result can
  // count on the log entry.
  agent::ReportLogin(*config, *user, remoteAddr, service, &trace, v, logf);
  logf(core::Sprintf("windows login user=%s rhost=%s service=%s: %s", *user, remoteAddr, service,
                     agent::String(v)));
  // Only when the user was told nothing: after an Info, the plain answer below repeats that text
  // instead.
  if (v == Verdict::Deny && trace.Method == "unpaired" && !c.sentInfo())
    return c.answer(v, "Для этой учётной записи нет телефона в Quilo ID.");
  return c.answer(v);
}

}  // namespace quilo::winlogon
