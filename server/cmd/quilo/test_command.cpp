// quilo test <user>: one real logon request to the user's phones, so that an administrator can
// check pairing and relay end to end. It adds no guard, journal or policy of its own.
#include <chrono>
#include <iostream>
#include <mutex>

#include "agent/decision.h"
#include "agent/relay.h"
#include "core/format.h"
#include "protocol/localtime.h"
#include "quilo/program.h"

namespace quilo::cmd {
namespace {

// "YYYY/MM/DD HH:MM:SS " in local time, in front of every log line of the command.
std::string logStamp() {
  auto c = protocol::localClock(unixNow());
  if (!c) return "";
  return core::Sprintf("%04d/%02d/%02d %02d:%02d:%02d ", c->Year, c->Month, c->Day, c->Minute / 60,
                       c->Minute % 60, c->Second);
}

// The wait in hours, minutes and seconds (60 seconds as 1m0s), counted in whole seconds so
// that a wait of centuries prints as such rather than overflowing a finer clock.
std::string waitText(std::chrono::seconds wait) {
  const int64_t s = wait.count();
  if (s >= 3600) return core::Sprintf("%dh%dm%ds", s / 3600, s / 60 % 60, s % 60);
  if (s >= 60) return core::Sprintf("%dm%ds", s / 60, s % 60);
  return core::Sprintf("%ds", s);
}

}  // namespace

int cmdTest(agent::Config& config, const Args& args) {
  if (args.size() != 1) fatal("использование: quilo test <user>");
  std::cout << core::Sprintf("Запрос отправлен, подтвердите на телефоне (ждём %s)…\n",
                             waitText(config.Timeout()))
            << std::flush;

  agent::Client client = agent::NewClient(config.RelayURL);
  std::mutex mu;
  const agent::Logf logf = [&mu](const std::string& line) {
    const std::string text = logStamp() + line + "\n";
    std::lock_guard lock(mu);
    std::cerr << text << std::flush;
  };
  const agent::Login login{args[0], "quilo test", "test", false, nullptr};
  agent::PushOutcome o =
      agent::Authenticate(core::Context::Background(), config, client, logf, login);

  std::cout << "Результат: " << agent::String(o.result) << "\n";
  if (o.error) std::cout << "Ошибки: " << o.error->Message() << "\n";
  std::cout << std::flush;
  return o.result == agent::Result::Approved ? 0 : 1;
}

}  // namespace quilo::cmd
