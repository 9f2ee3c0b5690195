// The service's overhead per logon: a real `quilo service run` joined to the portal peer,
// whose relay side answers every phone request at once (the phone approves as it is asked).
// Each logon is one client connection over the logon pipe, timed from BEGIN to RESULT; its
// overhead is that time minus the peer's own time for the logon: the time the peer spent on
// the requests of the user's phone link (from when it accepted the connection or read the
// request line to its answer), and its share of the journal uploads that carried the
// logon's event (an upload's time split evenly among its events). Runs 200 logons one at a
// time and 5 rounds of 200 at once, every logon of another user (the attempt guard allows ten
// pushes per user in 10 minutes), then checks that the journal (what the portal received and
// what is still queued) holds exactly one event per logon and the guard one push per logon.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/config.h"
#include "agent/guard.h"
#include "agent/journal.h"
#include "agent/portal.h"
#include "core/files.h"
#include "core/json.h"
#include "core/strings.h"
#include "platform/env.h"
#include "testing/peer.h"
#include "testing/process.h"
#include "testing/testing.h"
#include "winlogon/client.h"
#include "winlogon/pipe.h"

namespace quilo {
namespace {

using core::json::Value;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kUsers = 200;
constexpr int kRounds = 5;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "logon_bench: %s\n", what.c_str());
  std::exit(1);
}

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Logon {
  std::string user;
  double begin = 0, end = 0;  // wall clock, seconds (the peer records the same clock)
  double peer = 0;            // the peer's own time for this logon, seconds
  std::string result;
};

// One logon over the pipe; its times.
Logon logon(const std::string& user) {
  core::Context ctx = core::Context::Background().WithTimeout(60s);
  auto conn = winlogon::Dial(ctx, winlogon::kPipeName);
  if (!conn) fail("dial: " + conn.error().Message());
  Logon l;
  l.user = user;
  l.begin = wallSeconds();
  auto out = winlogon::RunLogon(ctx, *conn, winlogon::Begin{1, "logon", user}, nullptr);
  l.end = wallSeconds();
  if (!out) fail("logon " + user + ": " + out.error().Message());
  l.result = out->Result + (out->Text.empty() ? "" : " " + out->Text);
  return l;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[i];
}

}  // namespace
}  // namespace quilo

int main() {
  using namespace quilo;
  platform::SetEnv("QUILO_SOURCE_DIR", QUILO_SOURCE_DIR);
  platform::SetEnv("QUILO_BIN_DIR", QUILO_BIN_DIR);
  testing::TempDir dir;
  testing::ScopedEnv sysroot("QUILO_SYSROOT", dir.Join("sys"));
  const agent::Locations where = agent::Locations::Under(dir.Join("sys/ProgramData"));
  const std::string configPath = dir.Join("config.json");
  core::Context ctx = core::Context::Background();

  testing::Peer peer("portal");
  std::string token = peer.control("POST", "portal/join_tokens", Value::object())["token"];
  if (auto r = agent::Join(ctx, configPath, peer.url(), token, "pc1", "0.3.0", where); !r)
    fail(r.error().Message());
  agent::Config config = agent::LoadConfig(configPath, where).value();
  config.NumberMatching = "never";  // BEGIN to RESULT without a typed number
  if (!agent::SaveConfig(configPath, config)) fail("save config");

  std::map<std::string, std::string> linkOf;  // user -> link ID of its phone
  auto addUser = [&](const std::string& user) {
    peer.control("POST", "portal/users",
                 Value{{"unix_user", user}, {"policy", {{"offline", true}}}});
    Value d = peer.control("POST", "portal/devices", Value{{"unix_user", user}});
    linkOf[user] = d["link_id"].get<std::string>();
  };
  for (int i = 0; i < kUsers; ++i) addUser("s" + std::to_string(i));
  for (int i = 0; i < kUsers; ++i) addUser("c" + std::to_string(i));

  testing::Process service(testing::BinPath("quilo"), {"-config", configPath, "service", "run"});
  // The service's first sync pass writes the bundle; logons within a minute of it use it as
  // it is, so no logon syncs on its own.
  for (auto giveUp = Clock::now() + 20s;
       !std::filesystem::exists(core::ToPath(config.bundlePath()));
       std::this_thread::sleep_for(20ms))
    if (Clock::now() > giveUp) fail("the service did not sync");
  peer.control("DELETE", "requests");
  const auto started = Clock::now();

  std::vector<Logon> single, concurrent;
  for (int i = 0; i < kUsers; ++i) single.push_back(logon("s" + std::to_string(i)));
  for (int round = 0; round < kRounds; ++round) {
    std::vector<Logon> batch(kUsers);
    std::vector<std::jthread> clients;
    for (int i = 0; i < kUsers; ++i)
      clients.emplace_back(
          [&, i] { batch[static_cast<size_t>(i)] = logon("c" + std::to_string(i)); });
    clients.clear();
    concurrent.insert(concurrent.end(), batch.begin(), batch.end());
  }
  const double ran = std::chrono::duration<double>(Clock::now() - started).count();

  // The peer's own time: the requests of each logon's phone link, and an even share of every
  // journal upload among the events it carried. A user's k-th uploaded event is its k-th logon.
  Value requests = peer.control("GET", "requests")["requests"];
  std::map<std::string, std::vector<Logon*>> byUser;
  for (auto* set : {&single, &concurrent})
    for (Logon& l : *set) byUser[l.user].push_back(&l);
  std::map<std::string, size_t> uploaded;
  size_t syncs = 0, uploads = 0;
  for (const Value& r : requests) {
    if (!r["ended"].is_number()) fail("a request was still held");
    // From when the peer had the request (accepted the connection or read the request
    // line), so that its own thread start and header reading are not charged to the service.
    const double received = r["received"].get<double>();
    double took = r["ended"].get<double>() - received;
    std::string endpoint = r["endpoint"].get<std::string>();
    if (endpoint == "sync") ++syncs;
    if (endpoint == "create_login" || endpoint == "login_status") {
      std::string link = r.value("link_id", "");
      double at = received;
      for (auto& [user, logons] : byUser)
        if (linkOf[user] == link)
          for (Logon* l : logons)
            if (at >= l->begin - 0.001 && at <= l->end + 0.001) l->peer += took;
    }
    if (endpoint == "events") {
      ++uploads;
      const Value& events = r["json"]["events"];
      for (const Value& e : events) {
        std::string user = e["user"].get<std::string>();
        size_t k = uploaded[user]++;
        if (k < byUser[user].size())
          byUser[user][k]->peer += took / static_cast<double>(events.size());
      }
    }
  }

  // Exactness: every logon allowed, one event each (received or still queued), one push each.
  std::map<std::string, size_t> events;
  std::set<std::string> ids;
  size_t eventCount = 0;
  Value received = peer.control("GET", "portal/events");
  for (const Value& e : received["events"]) {
    ++events[e["user"].get<std::string>()];
    ids.insert(e["id"].get<std::string>());
    ++eventCount;
  }
  for (const std::string& line :
       core::Split(core::ReadFile(config.eventsPath()).value_or(""), '\n')) {
    if (line.empty()) continue;
    auto e = core::json::Decode<agent::LoginEvent>(line).value();
    ++events[e.User];
    ids.insert(e.ID);
    ++eventCount;
  }
  auto guard = core::json::Parse(core::ReadFile(config.guardPath()).value_or("{}")).value();
  size_t wrong = 0;
  for (auto& [user, logons] : byUser) {
    for (Logon* l : logons)
      if (l->result != "allow") ++wrong;
    const Value& pushes = guard[agent::userRequestsKey(user)];
    if (events[user] != logons.size() || !pushes.is_array() || pushes.size() != logons.size())
      ++wrong;
  }
  const size_t total = single.size() + concurrent.size();

  auto report = [](const char* name, const std::vector<Logon>& set) {
    std::vector<double> overhead, whole, peerTime;
    for (const Logon& l : set) {
      whole.push_back((l.end - l.begin) * 1e3);
      peerTime.push_back(l.peer * 1e3);
      overhead.push_back((l.end - l.begin - l.peer) * 1e3);
    }
    std::printf("%-22s %6zu | %8.2f %8.2f | %8.2f %8.2f | %8.2f\n", name, set.size(),
                percentile(overhead, 0.5), percentile(overhead, 0.99), percentile(whole, 0.5),
                percentile(whole, 0.99), percentile(peerTime, 0.5));
    return percentile(overhead, 0.5);
  };
  std::printf("%-22s %6s | %8s %8s | %8s %8s | %8s\n", "", "", "overhead", "", "BEGIN to", "RESULT",
              "peer");
  std::printf("%-22s %6s | %8s %8s | %8s %8s | %8s\n", "ms", "logons", "p50", "p99", "p50", "p99",
              "p50");
  double base = report("one at a time", single);
  report("200 at once", concurrent);
  std::vector<double> p99;
  for (const Logon& l : concurrent) p99.push_back((l.end - l.begin - l.peer) * 1e3);
  std::printf("\np99 at 200 at once / p50 one at a time: %.1f\n", percentile(p99, 0.99) / base);
  std::printf("%zu logons in %.1f s; %zu journal uploads, %zu logon-time syncs\n", total, ran,
              uploads, syncs);
  std::printf("journal: %zu events, %zu distinct; guard and journal mismatches: %zu\n", eventCount,
              ids.size(), wrong);
  if (wrong != 0 || eventCount != total || ids.size() != total) return 1;
  return 0;
}
