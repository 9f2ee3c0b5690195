// The channel probe against stand-in services on the stand-in's pipes: a LocalSystem (root)
// service with scripted answers, and a pipe of the same name served by an ordinary user.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "testing/testing.h"
#include "winlogon/probe.h"
#include "winlogon/probe_test_support.h"

namespace quilo::winlogon {
namespace {

using namespace std::chrono_literals;

// root is declared before sysroot because sysroot's value is read from root.path(). The 10 s of
// ctx start when the fixture is built, so they cover a whole test, every case of a loop included.
class Probe : public ::testing::Test {
 protected:
  testing::TempDir root;
  testing::ScopedEnv sysroot{"QUILO_SYSROOT", root.path().string()};
  std::string name = test::PipeName();
  core::Context ctx = core::Context::Background().WithTimeout(10s);
};

TEST_F(Probe, AnswersOfTheService) {
  // In the cut answer, the quoted 40 characters are the 6 of "ERROR " and 34 of the 60 x's. In "no
  // word" the line feed comes before the version, so 0.3.0 is not accepted as the word after the
  // 1.
  struct Case {
    std::string name;
    std::optional<std::string> answer;
    std::string want;  // the version, or the error
    bool ok;
  } cases[] = {
      {"the version", "PONG 1 0.3.0\n", "0.3.0", true},
      {"an escaped backslash", "PONG 1 0.3.0\\\\beta\n", "0.3.0\\beta", true},
      {"blanks and what follows the word", "PONG  +1\t0.4.0 extra", "0.4.0", true},
      {"protocol 2", "PONG 2 0.3.0\n", "неожиданный ответ службы: \"PONG 2 0.3.0\\n\"", false},
      {"no word", "PONG 1\n0.3.0\n", "неожиданный ответ службы: \"PONG 1\\n0.3.0\\n\"", false},
      {"a long answer, cut to 40 characters", "ERROR " + std::string(60, 'x'),
       "неожиданный ответ службы: \"ERROR " + std::string(34, 'x') + "\"", false},
      {"hang-up without an answer", std::nullopt, "неожиданный ответ службы: \"\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh random name per case keeps a Ping from reaching the pipe of the case before it.
    std::string pipe = test::PipeName();
    test::FakeService service(pipe, c.answer);
    auto r = test::PingWhenServed(ctx, pipe);
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(r ? *r : r.error().Message(), c.want);
    // Request waits for the service's task and takes its future's result, so it can be called once
    // per service.
    EXPECT_EQ(service.Request(), "PING 1\n");
  }
}

TEST_F(Probe, NoServiceAndASilentOne) {
  // Plain Ping, before a service exists on this name: PingWhenServed would retry the missing pipe
  // for 5 seconds.
  auto none = Ping(ctx, name);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "служба Quilo ID не отвечает: The system cannot find the file specified.");

  // The empty answer keeps the connection open without a reply, so the 300 ms context has to end
  // the Ping. The 5 s bound below tells that from the fixture's 10 s.
  test::FakeService silent(name, "");
  auto start = core::Clock::now();
  auto r = test::PingWhenServed(ctx.WithTimeout(300ms), name);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), core::ErrDeadlineExceeded)) << r.error().Message();
  EXPECT_LT(core::Clock::now() - start, 5s);
}

// Runs as a child process because giving up root cannot be undone in the test's own. Groups and
// gid are dropped before the uid, since an ordinary user may no longer change them. Exit code 3
// means the drop failed, 4 that no client was accepted.
const bool kSquatter = testing::RegisterChild("squatter", [](const std::vector<std::string>& a) {
  // An ordinary user's process serving the logon pipe's name.
  if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 3;
  test::FakeService squatter(test::PipeName(a.at(0)), "PONG 1 0.3.0\n");
  // Blocks until a client has connected and its first read has ended. A failed or empty read still
  // exits with 0, as a client that refuses the server need not send anything.
  std::string got = squatter.Request();
  if (got.starts_with("accept:")) std::fprintf(stderr, "%s\n", got.c_str());
  return got.starts_with("accept:") ? 4 : 0;
});

TEST_F(Probe, APipeServedByAnOrdinaryUserIsASpoof) {
  ASSERT_TRUE(kSquatter);
  // The user may create its socket: the system root reachable, the pipe folder its own.
  std::filesystem::permissions(root.path(), std::filesystem::perms::owner_all |
                                                std::filesystem::perms::group_exec |
                                                std::filesystem::perms::others_exec);
  // The folder must exist and belong to uid 65534 before the child starts, as the child listens
  // right away.
  std::filesystem::create_directory(root.path() / "pipe");
  ASSERT_EQ(::chown((root.path() / "pipe").c_str(), 65534, 65534), 0);
  // Child and parent build the pipe name from the same fixed suffix; a random one would differ
  // between them.
  testing::Child squatter("squatter", {"squatted"});
  name = test::PipeName("squatted");
  auto r = test::PingWhenServed(ctx, name);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "канал Quilo ID открыт не службой SYSTEM — подмена");
  // Exit code 0 shows that the child did drop root and accept a connection, so the refusal was not
  // caused by a broken setup.
  EXPECT_EQ(squatter.Wait(), 0);
}

}  // namespace
}  // namespace quilo::winlogon
