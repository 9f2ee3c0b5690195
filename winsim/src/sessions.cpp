/*
 * Keeps the session table in a JSON file under the system root. QuerySession and ListSessions read
 * and check the whole file on each call and take no lock, while AddSession and RemoveSession go
 * through editSessions, which holds a lock file across read, change and write. A missing file and
 * an empty table are kept apart, since QuerySession answers them differently.
 */
#include "winsim/sessions.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <map>

#include "json_file.h"
#include "winsim/sysroot.h"

namespace winsim {
namespace {

using nlohmann::json;

std::string sessionsFile() { return SystemPath("sessions.json"); }

// At most ten digits keep v far inside 64 bits, so the range check sees the true value: 4294967295
// passes, 4294967296 does not. Leading zeros are accepted, and id is written only on success.
bool parseId(std::string_view text, uint32_t& id) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  id = static_cast<uint32_t>(v);
  return true;
}

bool validAddress(const std::string& a) {
  unsigned char buf[16];
  return a.empty() || inet_pton(AF_INET, a.c_str(), buf) == 1 ||
         inet_pton(AF_INET6, a.c_str(), buf) == 1;
}

// The file as a map of sessions; nullopt when there is no file.
Result<std::optional<std::map<uint32_t, SessionInfo>>> readSessions() {
  const std::string file = sessionsFile();
  auto doc = internal::ReadJsonFile(file);
  if (!doc) return Fail(doc.error());
  using Map = std::map<uint32_t, SessionInfo>;
  if (!*doc) return std::optional<Map>();
  const json& d = **doc;
  if (!d.is_object() || !d.contains("sessions") || !d["sessions"].is_object())
    return Fail(internal::BadFile(file, "wants {\"sessions\": {...}}"));
  Map out;
  for (const auto& [key, s] : d["sessions"].items()) {
    SessionInfo info;
    auto bad = [&](std::string_view why) {
      return Fail(internal::BadFile(file, "session \"" + key + "\": " + std::string(why)));
    };
    if (!parseId(key, info.id)) return bad("the id is not a decimal number");
    if (!s.is_object()) return bad("not an object");
    if (s.contains("protocol")) {
      const json& p = s["protocol"];
      if (!p.is_number_integer() || (p.get<int64_t>() != 0 && p.get<int64_t>() != 2))
        return bad("protocol must be 0 or 2");
      info.protocol = static_cast<uint16_t>(p.get<int64_t>());
    }
    for (auto [name, field] : {std::pair{"client_address", &info.client_address},
                               std::pair{"user", &info.user}, std::pair{"domain", &info.domain}}) {
      if (!s.contains(name)) continue;
      if (!s[name].is_string()) return bad(std::string(name) + " must be a string");
      *field = s[name].get<std::string>();
    }
    if (!validAddress(info.client_address)) return bad("client_address is not an IP address");
    // "1" and "01" name one session: listed twice, which entry holds would be a guess.
    if (!out.emplace(info.id, std::move(info)).second) return bad("the id is listed twice");
  }
  return std::optional<Map>(std::move(out));
}

json encode(const std::map<uint32_t, SessionInfo>& sessions) {
  json all = json::object();
  // Only these four values are written, so a new field needs a line here and in readSessions, or
  // the next edit drops it. An id read as "01" is written back as "1".
  for (const auto& [id, s] : sessions)
    all[std::to_string(id)] = json{{"protocol", s.protocol},
                                   {"client_address", s.client_address},
                                   {"user", s.user},
                                   {"domain", s.domain}};
  return json{{"sessions", all}};
}

// The lock lives until return, after the write; otherwise two callers adding sessions 2 and 3 at
// once could each write a table lacking the other's. An error from change leaves the file
// unwritten.
template <class F>
Result<void> editSessions(F&& change) {
  // Acquire creates the lock file but not its folder, so the root must exist first.
  if (auto r = internal::MakeDirs(SystemRoot(), 0755); !r) return r;
  auto lock = internal::FileLock::Acquire(SystemPath("sessions.lock"));
  if (!lock) return Fail(lock.error());
  auto current = readSessions();
  if (!current) return Fail(current.error());
  auto sessions = current->value_or(std::map<uint32_t, SessionInfo>{});
  if (auto r = change(sessions); !r) return r;
  return internal::WriteJsonFile(sessionsFile(), encode(sessions), 0644);
}

}  // namespace

Result<SessionInfo> QuerySession(uint32_t id) {
  auto sessions = readSessions();
  if (!sessions) return Fail(sessions.error());
  // Without a file any id is a console session; once a file exists, even with an empty table, an
  // unlisted id is an error.
  if (!*sessions) return SessionInfo{id, kProtocolConsole, {}, {}, {}};
  auto it = (*sessions)->find(id);
  if (it == (*sessions)->end())
    return Fail(kErrorSessionNotFound, "WTSQuerySessionInformation session " + std::to_string(id));
  return it->second;
}

// The map yields ascending ids; no file gives an empty list.
Result<std::vector<SessionInfo>> ListSessions() {
  auto sessions = readSessions();
  if (!sessions) return Fail(sessions.error());
  std::vector<SessionInfo> out;
  if (*sessions)
    for (const auto& [_, s] : **sessions) out.push_back(s);
  return out;
}

std::vector<uint8_t> ClientAddressBytes(const SessionInfo& session) {
  std::vector<uint8_t> out(24, 0);
  const std::string& a = session.client_address;
  if (inet_pton(AF_INET, a.c_str(), out.data() + 6) == 1) {
    out[0] = 2;
  } else if (inet_pton(AF_INET6, a.c_str(), out.data() + 6) == 1) {
    out[0] = 23;
  } else {
    std::fill(out.begin(), out.end(), 0);
  }
  return out;
}

// Refuses the values readSessions would refuse, since one bad entry on disk makes every later read
// fail. A session with the same id is replaced.
Result<void> AddSession(const SessionInfo& session) {
  if (session.protocol != kProtocolConsole && session.protocol != kProtocolRdp)
    return Fail(MakeError(kErrorInvalidParameter, "session " + std::to_string(session.id),
                          "protocol must be 0 (console) or 2 (RDP)"));
  if (!validAddress(session.client_address))
    return Fail(
        MakeError(kErrorInvalidParameter, "session " + std::to_string(session.id),
                  "client address \"" + session.client_address + "\" is not an IP address"));
  return editSessions([&](std::map<uint32_t, SessionInfo>& all) -> Result<void> {
    all[session.id] = session;
    return {};
  });
}

Result<void> RemoveSession(uint32_t id) {
  return editSessions([&](std::map<uint32_t, SessionInfo>& all) -> Result<void> {
    if (all.erase(id) == 0) return Fail(kErrorSessionNotFound, "session " + std::to_string(id));
    return {};
  });
}

// Falls back to 1 when the variable is unset or not a valid id; the table is not consulted.
uint32_t CurrentSessionId() {
  uint32_t id = 1;
  const char* v = std::getenv("QUILO_SESSION");
  if (v && parseId(v, id)) return id;
  return 1;
}

}  // namespace winsim
