// A small service for the service-manager tests, built for both targets: run by the service
// control manager with the path of a report file, it writes "started <pid> <service?> <name>"
// there, reports running, and on the stop request writes "stopping <cmd>", reports stop
// pending and returns exit code 0.
#include <fstream>
#include <string>

#include "core/context.h"
#include "platform/services.h"

using namespace quilo;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string name = argv[1], report = argv[2];
  auto r = platform::RunServiceDispatcher(
      name,
      [&](const std::vector<std::string>& args, core::Queue<platform::ChangeRequest>& requests,
          const std::function<void(const platform::ServiceStatus&)>& status) -> uint32_t {
        auto service = platform::IsWindowsService();
        std::ofstream(report, std::ios::app | std::ios::binary)
            << "started " << (service && *service ? "service " : "console ")
            << (args.empty() ? "" : args[0]) << "\n";
        status({platform::ServiceState::Running, platform::kAcceptStop | platform::kAcceptShutdown,
                0, 0});
        for (;;) {
          auto req = requests.Pop(core::Context::Background());
          if (!req) return 1;
          if (req->Cmd == platform::kControlStop || req->Cmd == platform::kControlShutdown) {
            std::ofstream(report, std::ios::app | std::ios::binary)
                << "stopping " << req->Cmd << "\n";
            status({platform::ServiceState::StopPending, 0, 0, 0});
            return 0;
          }
        }
      });
  if (!r) {
    std::ofstream(report, std::ios::app | std::ios::binary)
        << "dispatcher: " << r.error().Message() << "\n";
    return 1;
  }
  return 0;
}
