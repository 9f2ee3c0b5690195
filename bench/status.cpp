// The status command's user lines for a large server group (default 10,000 users with two
// certificates each; the first argument sets another count): rendered on one task and on
// every core, each from a freshly loaded bundle so that every certificate is checked. Prints
// the times (median of the runs), the speed-up, the speed-up over the number of cores (the
// goal is at least 0.7) and whether both renderings are the same. On a shared machine the
// wall-clock speed-up is bounded by the cores other work leaves free, so the processor time of
// both renderings is printed too: equal processor time means the parallel rendering does no
// more work than the sequential one, and its speed-up grows with the idle cores.
#include <sys/resource.h>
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

// Processor time of this process so far, in milliseconds.
double cpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// Median milliseconds of `runs` renderings on `workers` tasks; the last output in *out, the
// processor time per rendering in *cpu.
double timed(const Fixture& f, unsigned workers, int runs, std::vector<std::string>* out,
             double* cpu) {
  std::vector<double> ms;
  double cpu0 = cpuMs();
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    *out = statusRun(f, workers);
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  *cpu = (cpuMs() - cpu0) / runs;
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
  double cpuOne = 0, cpuAll = 0;
  double one = timed(f, 1, 1, &sequential, &cpuOne);
  double all = timed(f, cores, 5, &parallel, &cpuAll);
  double speedup = one / all;
  double load = 0;
  if (FILE* l = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(l, "%lf", &load) != 1) load = 0;
    std::fclose(l);
  }
  std::printf(
      "status user lines, %d users (%d certificates): 1 task %.0f ms, %u tasks %.0f ms\n"
      "speed-up %.2f = %.2f x cores (goal: at least 0.70 x cores); output %s\n"
      "processor time per rendering: 1 task %.0f ms, %u tasks %.0f ms; load average %.1f\n",
      users, 2 * users, one, cores, all, speedup, speedup / cores,
      sequential == parallel ? "identical" : "DIFFERENT", cpuOne, cores, cpuAll, load);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return sequential == parallel ? 0 : 1;
}
