// A tiny service for the service-manager tests: reports running with stop accepted, writes
// its pid to the file named by its first argument, and on the stop request reports stop
// pending and ends with exit code 0. Started outside the service manager it exits with 2.
#include <unistd.h>

#include <fstream>

#include "winsim/services.h"

int main(int argc, char** argv) {
  std::string name = winsim::StartedServiceName();
  if (name.empty()) return 2;
  auto controls = winsim::ServiceControls::Install();
  if (!controls) return 3;
  if (argc > 1) {
    std::ofstream(argv[1], std::ios::app) << ::getpid() << "\n";
  }
  winsim::ServiceStatus running{winsim::ServiceState::kRunning,
                                winsim::kAcceptStop | winsim::kAcceptShutdown, 0, 0};
  if (!winsim::ReportServiceStatus(name, running)) return 4;
  while (true) {
    auto c = controls->Next();
    if (c && *c == winsim::kControlStop) break;
  }
  winsim::ReportServiceStatus(name, {winsim::ServiceState::kStopPending, 0, 0, 0});
  winsim::ReportServiceStatus(name, {winsim::ServiceState::kStopped, 0, 0, 0});
  return 0;
}
