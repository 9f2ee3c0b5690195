/*
 * Runs a listener and its clients against each other inside one process, over a real pipe. Accept
 * blocks until a client comes, so the tests start it on another thread and dial from their own.
 * The fixture's dial has to retry, because the pipe comes into being only inside Accept. The OS
 * halves supply the process ID and decide whether the busy-name test can run.
 */
#include "winlogon/pipe.h"

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>

#include "core/files.h"
#include "platform/env.h"
#include "testing/testing.h"

namespace quilo::winlogon {
// From the OS test halves: this process's ID, and whether the system refuses a second
// server of a pipe name.
uint32_t ownPID();
bool firstInstanceEnforced();

namespace {

using namespace std::chrono_literals;

// A pipe name of its own for each test, under a system root of its own on Linux.
class PipeTest : public ::testing::Test {
 protected:
  // Must stay above sysroot, whose initialiser reads this path; destruction runs in reverse, so
  // the variable's guard goes before the directory does.
  testing::TempDir root;
  testing::ScopedEnv sysroot{"QUILO_SYSROOT", root.path().string()};
  std::string name = "\\\\.\\pipe\\QuiloID-test-" + std::to_string(std::random_device{}());
  core::Context ctx = core::Context::Background();

  // Dials once the server's Accept has created its instance.
  core::Result<Conn> dial() {
    for (auto giveUp = core::Clock::now() + 5s;; std::this_thread::sleep_for(2ms)) {
      auto c = Dial(ctx, name);
      // Only ErrNotExist is retried, as it means that Accept has not created the instance yet; a
      // success, another error or the end of the five seconds returns the last result.
      if (c || !core::Is(c.error(), core::ErrNotExist) || core::Clock::now() > giveUp) return c;
    }
  }

  Listener listen() {
    auto l = Listener::Listen(name);
    EXPECT_TRUE(l) << l.error().Message();
    return std::move(*l);
  }
};

TEST_F(PipeTest, ServesClientsBothWays) {
  Listener l = listen();
  for (int round = 0; round < 2; ++round) {  // a new instance for every client
    auto accepted = std::async(std::launch::async, [&] { return l.Accept(); });
    auto client = dial();
    ASSERT_TRUE(client) << client.error().Message();
    auto server = accepted.get();
    ASSERT_TRUE(server) << server.error().Message();

    EXPECT_EQ(server->PID, ownPID());
    EXPECT_EQ(client->PID, ownPID());
    EXPECT_EQ(server->System, processIsSystem(ownPID()));
    ASSERT_TRUE(client->Write(ctx, "PING 1\n"));
    char buf[64];
    auto n = server->Read(ctx, buf);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(std::string(buf, *n), "PING 1\n");
    ASSERT_TRUE(server->Write(ctx, "PONG 1 0.3.0\n"));
    server->Close();  // written data still reaches the client, then the end of the input
    std::string got;
    // The answer may arrive in pieces, so they are collected until a read of zero bytes marks the
    // end.
    for (;;) {
      auto m = client->Read(ctx, buf);
      ASSERT_TRUE(m) << m.error().Message();
      if (*m == 0) break;
      got.append(buf, *m);
    }
    EXPECT_EQ(got, "PONG 1 0.3.0\n");
  }
}

TEST_F(PipeTest, SecondListenerFindsThePipeBusy) {
  if (!firstInstanceEnforced()) GTEST_SKIP() << "the first-instance flag is not enforced here";
  Listener first = listen();
  auto accepted = std::async(std::launch::async, [&] { return first.Accept(); });
  auto client = dial();
  ASSERT_TRUE(client) << client.error().Message();
  ASSERT_TRUE(accepted.get());

  Listener second = listen();
  // Tried twice, because a failed creation must leave the listener still asking for the first
  // instance: the second attempt has to give the same text.
  for (int i = 0; i < 2; ++i) {
    auto c = second.Accept();
    ASSERT_FALSE(c);
    EXPECT_TRUE(
        c.error().Message().starts_with("канал " + name + " занят или недоступен (подмена?): "))
        << c.error().Message();
  }
}

TEST_F(PipeTest, CloseWakesAcceptAndFailsLaterOnes) {
  Listener l = listen();
  auto accepted = std::async(std::launch::async, [&] { return l.Accept(); });
  EXPECT_EQ(accepted.wait_for(50ms), std::future_status::timeout);
  l.Close();
  ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready);
  auto c = accepted.get();
  ASSERT_FALSE(c);
  EXPECT_TRUE(core::Is(c.error(), ErrListenerClosed));
  EXPECT_EQ(c.error().Message(), "winlogon: listener closed");
  // This Accept has nothing to wait for; the closed flag alone must answer it.
  EXPECT_TRUE(core::Is(l.Accept().error(), ErrListenerClosed));
  l.Close();  // a second Close changes nothing
}

TEST_F(PipeTest, ReadEndsWithItsContextAndAtHangUp) {
  Listener l = listen();
  auto accepted = std::async(std::launch::async, [&] { return l.Accept(); });
  auto client = dial();
  ASSERT_TRUE(client);
  auto server = accepted.get();
  ASSERT_TRUE(server);
  char buf[16];

  auto cancel = ctx.WithCancel();
  auto pending = std::async(std::launch::async, [&] { return server->Read(cancel, buf); });
  EXPECT_EQ(pending.wait_for(30ms), std::future_status::timeout);
  cancel.Cancel();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), core::ErrCanceled));

  // A cancelled read must leave the connection usable: the same server end now sees the hang-up as
  // zero bytes, not as an error.
  client->Close();
  auto eof = server->Read(ctx, buf);
  ASSERT_TRUE(eof) << eof.error().Message();
  EXPECT_EQ(*eof, 0u);
}

// Dial retries a busy pipe but not an absent one, so this fails without using up the busy window.
TEST_F(PipeTest, DialWithoutServerFails) {
  auto c = Dial(ctx, name);
  ASSERT_FALSE(c);
  EXPECT_TRUE(core::Is(c.error(), core::ErrNotExist)) << c.error().Message();
}

}  // namespace
}  // namespace quilo::winlogon
