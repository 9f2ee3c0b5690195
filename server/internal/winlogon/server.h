// The service's side of the logon conversation: Server holds what every conversation needs
// (how to load the configuration, how to look up a session, the relay client, the version,
// the log and the clock), and Serve holds one conversation on an accepted connection, from
// the caller checks through the logon decision to the one RESULT line.
//
//   winlogon::Server srv{.LoadConfig = [&] { return agent::LoadConfig(path); },
//                        .Session = winlogon::SessionInfo, .Version = "0.3.0", .Logf = logf};
//   agent::Verdict v = srv.Serve(ctx, conn, conn.System);
//   conn.Close();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/bundle.h"
#include "agent/config.h"
#include "agent/decision.h"
#include "agent/guard.h"
#include "agent/journal.h"
#include "agent/relay.h"
#include "core/context.h"
#include "core/error.h"
#include "winlogon/pipe.h"
#include "winlogon/protocol.h"

namespace quilo::winlogon {

struct Server {
  // Loads the configuration afresh for each conversation.
  std::function<core::Result<agent::Config>()> LoadConfig;
  // Facts of a Windows session (SessionInfo in the service).
  std::function<core::Result<winlogon::Session>(uint32_t)> Session;
  // The relay client of a configuration; when empty, NewClient with its relay_url.
  std::function<agent::Client(const agent::Config&)> Client;
  // The program's version, sent in PONG and given to the portal synchronisation.
  std::string Version;
  // When empty, log lines are dropped.
  agent::Logf Logf;
  // When empty, the system clock.
  agent::Now Now;
  // The verified policy bundle kept between conversations, the journal uploads and the guard
  // commits they share (the service's); when null, each conversation reads the cache file,
  // uploads and commits itself.
  std::shared_ptr<agent::PortalCache> Portal;
  std::shared_ptr<agent::EventUploads> Uploads;
  std::shared_ptr<agent::GuardCommits> Guard;

  // Holds one conversation and returns the verdict it sent (deny when it sent no RESULT).
  // system: the client runs as LocalSystem. The caller closes the connection afterwards.
  agent::Verdict Serve(const core::Context& ctx, Stream& conn, bool system) const;
};

}  // namespace quilo::winlogon
