// The fixture of the conversation tests: a Server whose configuration and sessions the test
// sets, one conversation held on an in-memory pipe in a task of its own, and the lines the
// service logged.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "agent/config.h"
#include "winlogon/memstream_test.h"
#include "winlogon/server.h"

namespace quilo::winlogon {

class ServeTest : public ::testing::Test {
 protected:
  ServeTest() {
    config.RelayURL = "https://relay.example.com";
    config.StateDir = dir.Join("users");
    config.RuntimeDir = dir.Join("state");
    server.LoadConfig = [this]() -> core::Result<agent::Config> {
      if (configError) return core::Fail(*configError);
      return config;
    };
    server.Session = [this](uint32_t id) -> core::Result<Session> {
      if (sessionError) return core::Fail(*sessionError);
      Session s = session;
      s.ID = id;
      return s;
    };
    server.Version = "0.3.0";
    server.Logf = [this](const std::string& line) {
      std::lock_guard lock(mu);
      logged.push_back(line);
    };
  }

  // One conversation: Serve on the server end in a task, the client end to the test.
  struct Conversation {
    memPipe pipe;
    std::future<agent::Verdict> verdict;

    // Everything the service wrote, once it has returned and the connection is closed.
    std::string Sent() {
      verdict.wait();
      std::string out;
      char buf[512];
      auto ctx = core::Context::Background();
      for (;;) {
        auto n = pipe.client.Read(ctx, buf);
        if (!n || *n == 0) return out;
        out.append(buf, *n);
      }
    }
  };
  std::unique_ptr<Conversation> start(std::string_view clientText, bool system = true) {
    auto c = std::make_unique<Conversation>();
    if (!clientText.empty()) {
      EXPECT_TRUE(c->pipe.client.Write(ctx, clientText));
    }
    c->verdict = std::async(std::launch::async, [this, c = c.get(), system] {
      agent::Verdict v = server.Serve(ctx, c->pipe.server, system);
      c->pipe.server.Close();
      return v;
    });
    return c;
  }

  std::vector<std::string> log() {
    std::lock_guard lock(mu);
    return logged;
  }

  testing::TempDir dir;
  core::Context ctx = core::Context::Background();
  agent::Config config;
  std::optional<core::Error> configError, sessionError;
  Session session;  // a console session unless a test changes it
  Server server;
  std::mutex mu;
  std::vector<std::string> logged;
};

}  // namespace quilo::winlogon
