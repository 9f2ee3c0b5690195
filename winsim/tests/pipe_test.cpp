#include "winsim/pipe.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "fixture.h"
#include "winsim/accounts.h"

namespace winsim {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::ForkedChild;
using testing::RunInChild;

class Pipe : public testing::SysrootTest {};

std::string readAll(PipeConnection& c, size_t want) {
  std::string got;
  char buf[64];
  while (got.size() < want) {
    auto n = c.Read(buf, sizeof buf, 5s);
    if (!n) break;
    got.append(buf, *n);
  }
  return got;
}

TEST_F(Pipe, BothEndsLearnTheOthersIdentity) {
  auto l = PipeListener::Create("QuiloID-logon");
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ(l->Path(), Path("pipe/QuiloID-logon"));
  struct stat dir {
  }, sock{};
  ASSERT_EQ(::stat(Path("pipe").c_str(), &dir), 0);
  ASSERT_EQ(::lstat(l->Path().c_str(), &sock), 0);
  EXPECT_EQ(dir.st_mode & 07777, 0755u);
  EXPECT_TRUE(S_ISSOCK(sock.st_mode));
  EXPECT_EQ(sock.st_mode & 07777, 0660u);

  // The client is another process: it checks the server and sends a line back with its pid.
  ForkedChild client([] {
    auto c = ConnectPipe("QuiloID-logon");
    if (!c || c->Peer().pid != static_cast<uint32_t>(::getppid()) || c->Peer().uid != ::geteuid() ||
        !c->Write("BEGIN 1 1 logon alice\n"))
      return 1;
    char b;
    auto n = c->Read(&b, 1, 5s);  // the server's answer, then its end
    if (!n || b != 'K') return 2;
    auto end = c->Read(&b, 1, 5s);
    return !end && end.error().code == kErrorBrokenPipe ? 0 : 3;
  });
  auto conn = l->Accept();
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_EQ(conn->Peer().pid, static_cast<uint32_t>(client.pid()));
  EXPECT_EQ(conn->Peer().uid, ::geteuid());
  EXPECT_EQ(readAll(*conn, 22), "BEGIN 1 1 logon alice\n");
  ASSERT_TRUE(conn->Write("K"));
  conn->Close();
  EXPECT_EQ(client.Wait(), 0);
}

TEST_F(Pipe, OneLiveOwnerPerNameAndAStaleSocketIsReplaced) {
  // The owner is another process, told to exit when the test is done with it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  ForkedChild owner([&] {
    auto l = PipeListener::Create("QuiloID-logon");
    char ok = l ? 'y' : 'n';
    if (::write(ready[1], &ok, 1) != 1) return 1;
    ::pause();
    return 0;
  });
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  auto second = PipeListener::Create("QuiloID-logon");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, kErrorAccessDenied);
  EXPECT_EQ(second.error().message,
            "CreateNamedPipe \\\\.\\pipe\\QuiloID-logon: Access is denied. (the name is owned by "
            "another process)");
  EXPECT_TRUE(WaitPipe("QuiloID-logon", 10ms));
  EXPECT_TRUE(ConnectPipe("QuiloID-logon"));

  // Killed, the owner leaves its socket behind: nobody answers it, and a new owner takes over.
  ::kill(owner.pid(), SIGKILL);
  owner.Wait();
  struct stat st {};
  ASSERT_EQ(::lstat(Path("pipe/QuiloID-logon").c_str(), &st), 0);
  auto stale = ConnectPipe("QuiloID-logon");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, kErrorFileNotFound);
  EXPECT_EQ(WaitPipe("QuiloID-logon", 10ms).error().code, kErrorFileNotFound);
  auto next = PipeListener::Create("QuiloID-logon");
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_TRUE(ConnectPipe("QuiloID-logon"));
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(Pipe, NamesAndMissingListeners) {
  EXPECT_EQ(ConnectPipe("QuiloID-logon").error().code, kErrorFileNotFound);
  EXPECT_EQ(WaitPipe("QuiloID-logon", 10ms).error().code, kErrorFileNotFound);
  for (const char* bad : {"", "a/b", "a\\b", ".hidden", "x.lock"}) {
    EXPECT_EQ(PipeListener::Create(bad).error().code, kErrorInvalidParameter) << bad;
    EXPECT_EQ(ConnectPipe(bad).error().code, kErrorInvalidParameter) << bad;
  }
  {
    auto l = PipeListener::Create("gone");
    ASSERT_TRUE(l);
  }
  // The listener's end removed its socket.
  struct stat st {};
  EXPECT_NE(::lstat(Path("pipe/gone").c_str(), &st), 0);
}

TEST_F(Pipe, CloseWakesAWaitingAcceptAndConnectionsStay) {
  auto l = PipeListener::Create("p");
  ASSERT_TRUE(l);
  auto client = ConnectPipe("p");
  ASSERT_TRUE(client);
  auto kept = l->Accept();
  ASSERT_TRUE(kept);

  std::optional<Result<PipeConnection>> waited;
  std::thread t([&] { waited = l->Accept(); });
  std::this_thread::sleep_for(50ms);  // let Accept reach its wait; a late Close still ends it
  l->Close();
  t.join();
  ASSERT_FALSE(*waited);
  EXPECT_EQ(waited->error().code, kErrorOperationAborted);
  EXPECT_EQ(l->Accept().error().code, kErrorOperationAborted);

  ASSERT_TRUE(client->Write("still here"));
  EXPECT_EQ(readAll(*kept, 10), "still here");
}

TEST_F(Pipe, ReadsAndWritesEndAsWindowsReportsThem) {
  auto l = PipeListener::Create("p");
  ASSERT_TRUE(l);
  auto client = ConnectPipe("p");
  auto server = l->Accept();
  ASSERT_TRUE(client && server);

  // Nothing yet: a timed read gives up and loses nothing.
  char buf[16];
  EXPECT_EQ(server->Read(buf, sizeof buf, 20ms).error().code, kErrorWaitTimeout);
  ASSERT_TRUE(client->Write("ab"));
  EXPECT_EQ(readAll(*server, 2), "ab");

  // Shutdown from another thread ends a read that waits without limit.
  std::optional<Result<size_t>> read;
  std::thread t([&] { read = server->Read(buf, sizeof buf); });
  std::this_thread::sleep_for(50ms);
  server->Shutdown();
  t.join();
  EXPECT_EQ((*read).error().code, kErrorOperationAborted);

  // The client sees the end: reads report a broken pipe, writes a closing pipe.
  EXPECT_EQ(client->Read(buf, sizeof buf, 1s).error().code, kErrorBrokenPipe);
  server->Close();
  EXPECT_EQ(client->Write("x").error().code, kErrorNoData);
}

TEST_F(Pipe, AWriteThatCannotFinishTimesOut) {
  auto l = PipeListener::Create("p");
  auto client = ConnectPipe("p");
  auto server = l->Accept();
  ASSERT_TRUE(client && server);
  // Nobody reads: the socket buffers fill and the write runs out of time.
  std::string big(16 << 20, 'x');
  auto w = client->Write(big, 100ms);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code, kErrorTimeout);
}

TEST_F(Pipe, ASocketRefusesUsersOutsideRootAndItsGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  auto l = PipeListener::Create("QuiloID-logon");
  ASSERT_TRUE(l);
  int code = RunInChild([] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
    auto c = ConnectPipe("QuiloID-logon");
    return !c && c.error().code == kErrorAccessDenied ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace winsim
