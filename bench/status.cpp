// The status command's user lines for a large server group (default 10,000 users with two
// certificates each; the first argument sets another count): rendered on one task and on
// every core, each from a freshly loaded bundle so that every certificate is checked. Prints
// the times (median of the runs), the speed-up, the speed-up over the number of cores (the
// goal is at least 0.7) and whether both renderings are the same.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bundle_fixture.h"
#include "core/parallel.h"
#include "quilo/program.h"

namespace quilo::agent {
namespace {

std::vector<std::string> statusRun(const Fixture& f, unsigned workers) {
  Config c = f.config;
  auto st = LoadPortalState(c, kNow);
  if (!st || !*st) std::exit(1);
  auto lines = cmd::statusUserLines(c, **st, kNow, workers);
  if (!lines) {
    std::fprintf(stderr, "status: %s\n", lines.error().Message().c_str());
    std::exit(1);
  }
  return std::move(*lines);
}

// Median milliseconds of `runs` renderings on `workers` tasks; the last output in *out.
double timed(const Fixture& f, unsigned workers, int runs, std::vector<std::string>* out) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    *out = statusRun(f, workers);
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace
}  // namespace quilo::agent

int main(int argc, char** argv) {
  using namespace quilo::agent;
  int users = argc > 1 ? std::atoi(argv[1]) : 10000;
  auto root =
      std::filesystem::temp_directory_path() / ("quilo-status-bench-" + std::to_string(::getpid()));
  Fixture f = build(root, users);
  unsigned cores = quilo::core::Cores();
  std::vector<std::string> sequential, parallel;
  statusRun(f, cores);  // warm the file cache and the library
  double one = timed(f, 1, 1, &sequential);
  double all = timed(f, cores, 5, &parallel);
  double speedup = one / all;
  std::printf(
      "status user lines, %d users (%d certificates): 1 task %.0f ms, %u tasks %.0f ms\n"
      "speed-up %.2f = %.2f x cores (goal: at least 0.70 x cores); output %s\n",
      users, 2 * users, one, cores, all, speedup, speedup / cores,
      sequential == parallel ? "identical" : "DIFFERENT");
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return sequential == parallel ? 0 : 1;
}
