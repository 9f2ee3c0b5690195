// The logon path of a portal-managed machine with a large server group: for one user on a
// fresh configuration record, LoadPortalState plus Devices, against the floor of reading and
// parsing the cache file and checking the bundle signature alone. Cache files hold 100, 1,000
// and 10,000 users with two certificates each. "eager" also opens every certificate of the
// bundle up front (as the status command does); "on-demand" opens only the user's own.
// "kept" is the service: the verified state stays in its PortalCache between logons, and each
// run is the logon of another user on a fresh record, so it pays for that user's certificates.
// Time is the median of several runs; memory is the peak of heap bytes in use during one run
// above what was in use before it, counted by replacing the global allocation functions.
#include "agent/bundle.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/portal.h"
#include "bench/bundle_fixture.h"
#include "core/files.h"
#include "core/json.h"
#include "heap.h"

namespace quilo::agent {
namespace {

struct Measure {
  double ms = 0;  // median
  size_t peak = 0;
};

template <class Fn>
Measure measure(int runs, Fn fn) {
  std::vector<double> times;
  Measure m;
  for (int i = 0; i < runs; ++i) {
    size_t before = bench::resetPeak();
    auto t0 = std::chrono::steady_clock::now();
    fn();
    auto t1 = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    m.peak = std::max(m.peak, bench::peakBytes.load() - before);
  }
  std::sort(times.begin(), times.end());
  m.ms = times[times.size() / 2];
  return m;
}

void fail(const char* what, const core::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.Message().c_str());
  std::exit(1);
}

// Reading and parsing the cache file and checking the bundle signature: the part of every
// load that no laziness can avoid.
void floorRun(const Fixture& f) {
  auto cache = readBundleCache(f.config.bundlePath());
  if (!cache) fail("read", cache.error());
  auto key = orgKey(*f.config.Portal);
  auto payload = cache->Sync.Bundle.openPayload(*key, "agent-bundle");
  if (!payload) fail("open", payload.error());
}

void logonRun(const Fixture& f, bool eager, const std::shared_ptr<PortalCache>& kept = nullptr,
              const std::string& user = "") {
  Config c = f.config;
  c.portalCache = kept;
  auto st = LoadPortalState(c, kNow);
  if (!st || !*st) fail("load", st ? core::Error("no state") : st.error());
  if (eager && (*st)->AllCerts(kNow).size() == 0) std::exit(1);
  auto phones = Devices(c, user.empty() ? f.user : user, kNow);
  if (!phones) fail("devices", phones.error());
  if (phones->size() != 2) {
    std::fprintf(stderr, "want 2 phones, got %zu\n", phones->size());
    std::exit(1);
  }
}

}  // namespace
}  // namespace quilo::agent

int main() {
  using namespace quilo::agent;
  auto root =
      std::filesystem::temp_directory_path() / ("quilo-bundle-bench-" + std::to_string(::getpid()));
  std::printf(
      "time: median ms; peak: heap MiB above the start; xfloor: time over the floor's;\n"
      "xfile: peak over the cache file's size\n\n");
  std::printf("%6s %8s | %8s %8s | %9s %8s %6s %6s | %9s %8s %6s %6s | %8s\n", "", "",
              "floor", "", "eager", "", "", "", "on-demand", "", "", "", "kept");
  std::printf("%6s %8s | %8s %8s | %9s %8s %6s %6s | %9s %8s %6s %6s | %8s\n", "users",
              "file MiB", "time", "peak", "time", "peak", "xfloor", "xfile", "time", "peak",
              "xfloor", "xfile", "time");
  for (int users : {100, 1000, 10000}) {
    Fixture f = build(root, users);
    // Eager opening costs about a millisecond per certificate: few runs of it.
    int runs = users >= 10000 ? 5 : users >= 1000 ? 15 : 60;
    int eagerRuns = users >= 10000 ? 1 : users >= 1000 ? 3 : 10;
    logonRun(f, false);  // warm the file cache and the library
    Measure floor = measure(runs, [&] { floorRun(f); });
    Measure eager = measure(eagerRuns, [&] { logonRun(f, true); });
    Measure lazy = measure(runs, [&] { logonRun(f, false); });
    auto cache = std::make_shared<PortalCache>();
    logonRun(f, false, cache);  // the first logon after the file changed reads it
    int next = 0;
    Measure kept = measure(200, [&] {
      logonRun(f, false, cache, "user" + std::to_string((next++ * 7919) % users));
    });
    double mib = 1024.0 * 1024.0, file = static_cast<double>(f.fileSize);
    std::printf(
        "%6d %8.2f | %8.1f %8.2f | %9.1f %8.2f %6.2f %6.2f | %9.1f %8.2f %6.2f %6.2f | %8.3f\n",
        users, file / mib, floor.ms, floor.peak / mib, eager.ms, eager.peak / mib,
        eager.ms / floor.ms, eager.peak / file, lazy.ms, lazy.peak / mib, lazy.ms / floor.ms,
        lazy.peak / file, kept.ms);
    std::fflush(stdout);
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
