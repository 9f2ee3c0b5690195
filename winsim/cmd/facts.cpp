// winsim eventlog, session, account and machine: the event log in the look of the Event
// Viewer's list, and the sessions, accounts and machine facts that tests and the demo set.
#include <ctime>
#include <iostream>
#include <optional>

#include "command.h"
#include "winsim/accounts.h"
#include "winsim/eventlog.h"
#include "winsim/machine.h"
#include "winsim/sessions.h"

namespace winsim::cmd {
namespace {

// A value outside the three named types falls through the switch and is shown as Information.
std::string levelName(EventType t) {
  switch (t) {
    case EventType::kError:
      return "Error";
    case EventType::kWarning:
      return "Warning";
    case EventType::kInformation:
      return "Information";
  }
  return "Information";
}

// Text that already fills the width is returned whole, not cut, so the columns after it shift to
// the right.
std::string pad(std::string s, size_t width) {
  // Width in characters: UTF-8 continuation bytes do not count.
  size_t chars = 0;
  // Continuation bytes have the form 10xxxxxx. The two bytes C3 A9 of one accented letter count
  // once: C3 masked gives C0, A9 masked gives 80.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++chars;
  if (chars < width) s.append(width - chars, ' ');
  return s;
}

// Accepts the word or the number of a protocol, in lower case only. On anything else p keeps its
// value and the caller reports the error.
bool parseProtocol(std::string_view s, uint16_t& p) {
  if (s == "console" || s == "0") {
    p = kProtocolConsole;
    return true;
  }
  if (s == "rdp" || s == "2") {
    p = kProtocolRdp;
    return true;
  }
  return false;
}

constexpr std::string_view kEventUsage = "winsim eventlog [-n N] [-source S]";
constexpr std::string_view kSessionUsage =
    "winsim session add ID [-protocol console|rdp] [-address IP] [-user U] [-domain D]\n"
    "       winsim session remove ID\n"
    "       winsim session list";
constexpr std::string_view kAccountUsage =
    "winsim account add NAME PASSWORD|- [STATUS]\n"
    "       winsim account remove NAME\n"
    "STATUS: ok, disabled, expired, locked, password-expired, must-change, "
    "logon-type-not-granted, no-logon-servers; PASSWORD - reads it from standard input";
constexpr std::string_view kMachineUsage =
    "winsim machine [-computer-name NAME] [-domain NAME] [-safe-mode 0|1|2]";

}  // namespace

// Reads the options, fetches the matching events and prints them as a table. An empty result is a
// success with its own message, not an error.
int EventLog(const Args& args) {
  std::optional<size_t> max;
  std::optional<std::string> source;
  for (size_t i = 0; i < args.size(); ++i) {
    // An option in last place has no value, so it fails both tests and is reported as an unknown
    // argument.
    if (IsOption(args[i], "n") && i + 1 < args.size()) {
      uint32_t n;
      if (!ParseUint32(args[++i], n)) return Usage("-n wants a number", kEventUsage);
      max = n;
    } else if (IsOption(args[i], "source") && i + 1 < args.size()) {
      source = args[++i];
    } else {
      return Usage("unknown argument \"" + args[i] + "\"", kEventUsage);
    }
  }
  // The view passed on points into source, which lives until the function returns.
  auto events = ReadEvents(max, source ? std::optional<std::string_view>(*source) : std::nullopt);
  if (!events) return Complain(kFailed, events.error().message);
  if (events->empty()) {
    std::cout << "There are no items to show in this view.\n";
    return kOk;
  }
  // Starts at 6, the length of the heading "Source", so the heading fits even when the names are
  // shorter. Sizes are in bytes, never fewer than the characters pad counts, so the column cannot
  // be too narrow.
  size_t sourceWidth = 6;
  for (const auto& e : *events) sourceWidth = std::max(sourceWidth, e.source.size());
  std::cout << pad("Level", 13) << pad("Date and Time", 21) << pad("Source", sourceWidth + 2)
            << pad("Event ID", 10) << "Text\n";
  // The sum of the column widths before Text, which must change together with the pad calls: a
  // source width of 6 gives 13 + 21 + 8 + 10 = 52.
  const size_t indent = 13 + 21 + sourceWidth + 2 + 10;
  // Newest first, as the Event Viewer lists them.
  for (auto it = events->rbegin(); it != events->rend(); ++it) {
    std::time_t t = static_cast<std::time_t>(it->time);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::localtime(&t));
    std::cout << pad(levelName(it->type), 13) << pad(stamp, 21) << pad(it->source, sourceWidth + 2)
              << pad(std::to_string(it->id), 10);
    std::string text = it->text;
    // Each further line of an event starts under the Text column. The printed part is erased up to
    // and including its line feed, so the loop ends when none is left, and the last piece is
    // printed after it.
    for (size_t nl; (nl = text.find('\n')) != std::string::npos;) {
      std::cout << text.substr(0, nl) << "\n" << std::string(indent, ' ');
      text.erase(0, nl + 1);
    }
    std::cout << text << "\n";
  }
  return kOk;
}

// Handles list first, since it is the one command without an ID; the ID is then parsed once for
// both remove and add. Options are read only for add, and nothing is stored until all of them have
// been accepted.
int Session(const Args& args) {
  if (args.empty()) return Usage("", kSessionUsage);
  if (args[0] == "list" && args.size() == 1) {
    auto all = ListSessions();
    if (!all) return Complain(kFailed, all.error().message);
    std::cout << pad("ID", 8) << pad("PROTOCOL", 10) << pad("CLIENT ADDRESS", 28) << "USER\n";
    for (const auto& s : *all) {
      std::string user = s.domain.empty() ? s.user : s.domain + "\\" + s.user;
      std::cout << pad(std::to_string(s.id), 8)
                << pad(s.protocol == kProtocolRdp ? "rdp" : "console", 10)
                << pad(s.client_address, 28) << user << "\n";
    }
    return kOk;
  }
  if (args.size() < 2) return Usage("", kSessionUsage);
  uint32_t id;
  if (!ParseUint32(args[1], id)) return Usage("the session id is a number", kSessionUsage);
  if (args[0] == "remove" && args.size() == 2) {
    if (auto r = RemoveSession(id); !r) return Complain(kFailed, r.error().message);
    std::cout << "Session " << id << " removed.\n";
    return kOk;
  }
  if (args[0] != "add") return Usage("unknown session command \"" + args[0] + "\"", kSessionUsage);
  // Without options a session is a console session with empty address, user and domain.
  SessionInfo s{id, kProtocolConsole, {}, {}, {}};
  for (size_t i = 2; i < args.size(); ++i) {
    // Every option takes a value, so this is checked before the name is looked at; it also keeps
    // args[i + 1] in range.
    if (i + 1 >= args.size()) return Usage("\"" + args[i] + "\" wants a value", kSessionUsage);
    const std::string& v = args[i + 1];
    if (IsOption(args[i], "protocol")) {
      if (!parseProtocol(v, s.protocol))
        return Usage("-protocol wants console or rdp", kSessionUsage);
    } else if (IsOption(args[i], "address")) {
      s.client_address = v;
    } else if (IsOption(args[i], "user")) {
      s.user = v;
    } else if (IsOption(args[i], "domain")) {
      s.domain = v;
    } else {
      return Usage("unknown option \"" + args[i] + "\"", kSessionUsage);
    }
    // Steps over the value; the loop's own increment then reaches the next option.
    ++i;
  }
  if (auto r = AddSession(s); !r) return Complain(kFailed, r.error().message);
  std::cout << "Session " << id << " added.\n";
  return kOk;
}

// Adds or removes an account. The argument count is checked before any element is used: remove
// takes exactly two, add three or four with the optional status.
int Account(const Args& args) {
  if (args.size() == 2 && args[0] == "remove") {
    if (auto r = RemoveAccount(args[1]); !r) return Complain(kFailed, r.error().message);
    std::cout << "Account " << args[1] << " removed.\n";
    return kOk;
  }
  if (args.size() < 3 || args.size() > 4 || args[0] != "add") return Usage("", kAccountUsage);
  AccountStatus status = AccountStatus::kOk;
  // Without a fourth argument the status stays kOk.
  if (args.size() == 4 && !ParseStatusWord(args[3], status))
    return Usage("unknown status \"" + args[3] + "\"", kAccountUsage);
  std::string password = args[2];
  // A lone "-" is replaced by the first line of standard input, without its line feed, which keeps
  // the password off the command line. End of input before any text is a failure, while an empty
  // line gives an empty password.
  if (password == "-" && !std::getline(std::cin, password))
    return Complain(kFailed, "no password on standard input.");
  auto r = AddAccount(args[1], password, status);
  std::fill(password.begin(), password.end(), '\0');
  if (!r) return Complain(kFailed, r.error().message);
  std::cout << "Account " << args[1] << " added (" << StatusWord(status) << ").\n";
  return kOk;
}

// Changes the facts that were given, then prints all of them; without options it only prints. All
// options are checked before anything is stored.
int Machine(const Args& args) {
  // An unset optional means that the option was not given, which differs from an empty value:
  // -domain "" still reaches SetMachineFacts.
  std::optional<std::string> computer, domain;
  std::optional<uint32_t> safe;
  for (size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return Usage("\"" + args[i] + "\" wants a value", kMachineUsage);
    const std::string& v = args[i + 1];
    if (IsOption(args[i], "computer-name")) {
      computer = v;
    } else if (IsOption(args[i], "domain")) {
      domain = v;
    } else if (IsOption(args[i], "safe-mode")) {
      uint32_t n;
      // The limit matches the three entries of kModes below; a new mode needs a change in both
      // places.
      if (!ParseUint32(v, n) || n > 2) return Usage("-safe-mode wants 0, 1 or 2", kMachineUsage);
      safe = n;
    } else {
      return Usage("unknown option \"" + args[i] + "\"", kMachineUsage);
    }
  }
  if (computer || domain || safe) {
    if (auto r = SetMachineFacts(computer, domain, safe); !r)
      return Complain(kFailed, r.error().message);
  }
  // Read back after the change, so the output shows the stored facts and not just the options.
  auto f = ReadMachineFacts();
  if (!f) return Complain(kFailed, f.error().message);
  static const char* kModes[] = {"0 (normal boot)", "1 (safe mode)",
                                 "2 (safe mode with networking)"};
  std::cout << "Computer name: " << f->computer_name << "\n"
            << "Domain:        " << (f->domain.empty() ? "none (workgroup)" : f->domain) << "\n"
            << "Safe mode:     " << kModes[f->safe_mode] << "\n";
  return kOk;
}

}  // namespace winsim::cmd
