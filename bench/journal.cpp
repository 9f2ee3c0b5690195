// The journal upload of a portal-managed machine that was offline for a long time: 50,000
// queued logon events flushed to the portal peer on loopback in requests of 1,000. Reports the
// median time of the flush and the peak of heap bytes in use during it, with every event's
// arrival checked (none lost, none doubled).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "agent/config.h"
#include "agent/journal.h"
#include "agent/portal.h"
#include "core/files.h"
#include "core/json.h"
#include "heap.h"
#include "testing/peer.h"
#include "testing/testing.h"

namespace quilo::agent {
namespace {

constexpr size_t kEvents = 50'000;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "journal_bench: %s\n", what.c_str());
  std::exit(1);
}

// The journal text of kEvents events, as RecordEvent writes them.
std::string journalText(int run) {
  std::string text;
  for (size_t i = 0; i < kEvents; ++i) {
    LoginEvent e;
    e.ID = "r" + std::to_string(run) + "-" + std::to_string(i);
    e.Time = 1'800'000'000 + static_cast<int64_t>(i);
    e.User = "user" + std::to_string(i % 500);
    e.RemoteAddr = "10.0." + std::to_string(i % 250) + ".7";
    e.Service = "windows-rdp";
    e.Result = i % 7 ? "allow" : "deny";
    e.Method = "number";
    e.Device = "Pixel 8";
    e.CertID = "cert-" + std::to_string(i % 997);
    e.Reason = i % 7 ? "" : "телефон отклонил вход";
    text += core::json::Encode(e);
    text += '\n';
  }
  return text;
}

}  // namespace
}  // namespace quilo::agent

int main() {
  using namespace quilo;
  using namespace quilo::agent;
  testing::TempDir dir;
  testing::ScopedEnv sysroot("QUILO_SYSROOT", dir.Join("sys"));
  testing::Peer peer("portal");
  Locations where = Locations::Under(dir.Join("ProgramData"));
  std::string configPath = dir.Join("config.json");
  core::Context ctx = core::Context::Background();
  std::string token =
      peer.control("POST", "portal/join_tokens", core::json::Value::object())["token"];
  if (auto r = Join(ctx, configPath, peer.url(), token, "pc1", "0.3.0", where); !r)
    fail(r.error().Message());
  Config config = LoadConfig(configPath, where).value();

  constexpr int kRuns = 5;
  std::vector<double> ms;
  size_t peak = 0, fileSize = 0;
  for (int run = 0; run < kRuns; ++run) {
    std::string text = journalText(run);
    fileSize = text.size();
    core::mkdirAll(config.RuntimeDir).value();
    if (!core::writeFileAtomic(config.eventsPath(), text, 0600)) fail("write journal");
    text.clear();
    text.shrink_to_fit();
    peer.control("DELETE", "portal/events");

    size_t before = bench::resetPeak();
    auto t0 = std::chrono::steady_clock::now();
    auto flushed = FlushEvents(ctx, config);
    auto t1 = std::chrono::steady_clock::now();
    if (!flushed) fail(flushed.error().Message());
    peak = std::max(peak, bench::peakBytes.load() - before);
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());

    core::json::Value got = peer.control("GET", "portal/events");
    std::set<std::string> ids;
    for (const auto& e : got["events"]) ids.insert(e["id"].get<std::string>());
    if (got["events"].size() != kEvents || ids.size() != kEvents)
      fail("the portal received " + std::to_string(got["events"].size()) + " events, " +
           std::to_string(ids.size()) + " distinct");
    if (!core::ReadFile(config.eventsPath()).value().empty()) fail("journal not emptied");
  }
  std::sort(ms.begin(), ms.end());
  std::printf("journal flush of %zu events (%.1f MiB) to the portal peer on loopback\n", kEvents,
              static_cast<double>(fileSize) / (1 << 20));
  std::printf("median %.0f ms (min %.0f, max %.0f, %d runs); peak heap %.2f MiB\n",
              ms[ms.size() / 2], ms.front(), ms.back(), kRuns,
              static_cast<double>(peak) / (1 << 20));
  return 0;
}
