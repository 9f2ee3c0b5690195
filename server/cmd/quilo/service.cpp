// The service command, the service handler and the server proper: the logon pipe's accept
// loop with one task per connection, the portal sync loop and the update loop, all ended by
// the cancellation of one context.
#include "quilo/service.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <thread>

#include "agent/config.h"
#include "agent/journal.h"
#include "core/format.h"
#include "platform/os.h"
#include "quilo/program.h"
#include "quilo/update_cmd.h"
#include "winlogon/pipe.h"
#include "winlogon/server.h"

namespace quilo::cmd {
namespace {

using namespace std::chrono_literals;

constexpr auto kSyncPeriod = 60s;
constexpr auto kSyncLimit = 30s;
constexpr auto kAcceptPause = 1s;
constexpr auto kStopWait = 10s;

// Tasks that run detached and are waited for together. Each task's last step is to leave the
// group, so nothing it refers to may go before Wait has returned.
class taskGroup {
 public:
  void Go(std::function<void()> fn) {
    {
      std::lock_guard lock(s_->mu);
      ++s_->running;
    }
    std::thread([s = s_, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(s->mu);
      if (--s->running == 0) s->cv.notify_all();
    }).detach();
  }

  void Wait() {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->running == 0; });
  }

 private:
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0;
  };
  std::shared_ptr<state> s_ = std::make_shared<state>();
};

// The console's log function: one whole line on standard error per call.
void consoleLog(const std::string& text) {
  std::string line = "quilo: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Runs the service dispatcher with the event log as the service's log.
int runAsService(const std::string& configPath) {
  auto opened = platform::EventLog::Open(kEventSource);
  if (!opened) return 1;
  auto log = std::make_shared<const platform::EventLog>(std::move(*opened));
  service s{configPath, [log](const std::string& line) {
              (void)log->Write(platform::EventType::Information, 1, line);
            }};
  auto r = platform::RunServiceDispatcher(
      kServiceName,
      [&s](const std::vector<std::string>& args, core::Queue<platform::ChangeRequest>& requests,
           const std::function<void(const platform::ServiceStatus&)>& report) {
        return s.Execute(args, requests, report);
      });
  if (!r) {
    (void)log->Write(platform::EventType::Error, 1, "служба: " + r.error().Message());
    return 1;
  }
  return 0;
}

}  // namespace

int cmdService(const std::string& configPath, const Args& args) {
  const std::string sub = args.empty() ? "" : args[0];
  if (sub.empty()) {
    auto isService = platform::IsWindowsService();
    if (isService && *isService) return runAsService(configPath);
    std::cerr << "quilo service запускает диспетчер служб Windows; в консоли: quilo service run\n";
    return 2;
  }
  if (sub == "run") {
    if (!platform::IsElevated()) fatal("quilo service run — в консоли администратора");
    core::Context ctx = core::Context::Background().WithCancel();
    if (auto r = runService(ctx, configPath, consoleLog, nullptr); !r) fatal("%v", r.error());
    return 0;
  }
  if (sub == "install") {
    if (auto r = installService(configPath); !r) fatal("%v", r.error());
    std::cout << "Служба «Quilo ID» установлена и запущена.\n";
    return 0;
  }
  if (sub == "uninstall") {
    if (auto r = uninstallService(); !r) fatal("%v", r.error());
    std::cout << "Служба «Quilo ID» удалена.\n";
    return 0;
  }
  fatal("использование: quilo service [run | install | uninstall]");
}

uint32_t service::Execute(const std::vector<std::string>&,
                          core::Queue<platform::ChangeRequest>& requests,
                          const std::function<void(const platform::ServiceStatus&)>& report) const {
  using platform::ServiceState;
  report({ServiceState::StartPending, 0, 0, 0});
  if (auto r = setRecovery(); !r)
    logf(core::Sprintf("перезапуск при сбое не настроен: %v", r.error()));

  // The server runs in a task of its own that may outlive this handler by the stop wait's
  // limit, so it owns copies of everything it uses; it ends `finished` with its result.
  struct outcome {
    core::Context finished = core::Context::Background().WithCancel();
    std::optional<core::Error> err;  // written before finished ends
  };
  auto out = std::make_shared<outcome>();
  core::Context ctx = core::Context::Background().WithCancel();
  std::thread([out, ctx, configPath = configPath, logf = logf, report] {
    auto r = runService(ctx, configPath, logf, [&report] {
      report({ServiceState::Running, platform::kAcceptStop | platform::kAcceptShutdown, 0, 0});
    });
    if (!r) out->err = r.error();
    out->finished.Cancel();
  }).detach();

  for (;;) {
    std::optional<platform::ChangeRequest> req = requests.Pop(out->finished);
    if (!req) break;  // the server ended by itself
    if (req->Cmd == platform::kControlStop || req->Cmd == platform::kControlShutdown) {
      report({ServiceState::StopPending, 0, 0, 0});
      ctx.Cancel();
      out->finished.WaitFor(kStopWait);
      return 0;
    }
    if (req->Cmd == platform::kControlInterrogate) report(req->CurrentStatus);
  }
  ctx.Cancel();
  if (out->err) {
    logf(core::Sprintf("служба остановлена: %v", *out->err));
    return 1;
  }
  return 0;
}

core::Result<> runService(const core::Context& ctx, const std::string& configPath, const Logf& logf,
                          const std::function<void()>& ready) {
  const agent::Locations& where = agent::Locations::Default();
  if (auto r = agent::SecureDataDir(where); !r)
    return core::Fail(core::Errorf("права на %s: %w", where.dataDir, r.error()));
  auto listener = winlogon::Listener::Listen(winlogon::kPipeName);
  if (!listener) return core::Fail(listener.error());
  if (ready) ready();
  logf(core::Sprintf("служба Quilo ID %s запущена, канал %s", kVersion, winlogon::kPipeName));

  const serviceShared shared;
  winlogon::Server server;
  server.LoadConfig = [configPath] { return agent::LoadConfig(configPath); };
  server.Session = winlogon::SessionInfo;
  server.Version = kVersion;
  server.Logf = logf;
  server.Portal = shared.portal;
  server.Uploads = shared.uploads;
  server.Guard = shared.guard;

  taskGroup tasks;
  tasks.Go([&] { syncLoop(ctx, configPath, logf, shared); });
  tasks.Go([&] { updateLoop(ctx, configPath, logf); });
  {
    // The stop closes the listener, which ends the accept loop below.
    auto closing = ctx.OnCancel([&] { listener->Close(); });
    for (;;) {
      auto conn = listener->Accept();
      if (!conn) {
        if (core::Is(conn.error(), winlogon::ErrListenerClosed)) break;
        logf(core::Sprintf("канал: %v", conn.error()));
        (void)core::Sleep(ctx, kAcceptPause);
        continue;
      }
      tasks.Go([&server, &ctx, c = std::make_shared<winlogon::Conn>(std::move(*conn))] {
        server.Serve(ctx, *c, c->System);
        c->Close();
      });
    }
  }
  tasks.Wait();
  return {};
}

void syncLoop(const core::Context& ctx, const std::string& configPath, const Logf& logf,
              const serviceShared& shared) {
  auto pass = [&] {
    auto config = agent::LoadConfig(configPath);
    if (!config || !config->Portal) return;
    config->portalCache = shared.portal;
    config->eventUploads = shared.uploads;
    core::Context limited = ctx.WithTimeout(kSyncLimit);
    if (auto r = agent::Sync(limited, *config, kVersion, unixNow()); !r) {
      logf(core::Sprintf("портал: %v", r.error()));
      return;
    }
    if (auto r = agent::FlushEvents(limited, *config); !r)
      logf(core::Sprintf("журнал: %v", r.error()));
  };
  // A tick every 60 seconds from the start; one that falls due during a pass is taken at once
  // after it, the ones beyond it are dropped.
  auto next = core::Clock::now();
  for (;;) {
    pass();
    next += kSyncPeriod;
    auto now = core::Clock::now();
    if (next <= now) next = now;
    if (ctx.WaitFor(next - now)) return;
  }
}

core::Result<size_t> eventWriter::Write(std::string_view bytes) const {
  if (auto r = l_->Write(platform::EventType::Information, 2, bytes); !r)
    return core::Fail(r.error());
  return bytes.size();
}

}  // namespace quilo::cmd
