#include <gtest/gtest.h>

#include "channel.h"
#include "test_fakes.h"
#include "test_service_posix.h"
#include "testing/testing.h"

namespace credprov {
namespace {

using testing::FakeService;
using Channel = testing::Sandboxed;
using testing::ReadLine;
using testing::SendLine;
using testing::SendRaw;

std::string read(LogonChannel& ch, HRESULT want = S_OK) {
  Bytes line;
  EXPECT_EQ(ch.ReadLine(nullptr, line), want);
  return std::string(line.view());
}

TEST_F(Channel, SplitsWhatArrivesIntoLines) {
  // Two lines in one write, CR handling, and a line cut across writes.
  FakeService service(
      {ReadLine(), SendRaw("INFO one\nINFO two\r\nA\r\r\nB"), ReadLine(), SendRaw("C\n")});
  LogonChannel ch;
  ASSERT_EQ(ch.Open(), S_OK);
  ASSERT_EQ(ch.SendLine("BEGIN", u"1 1 logon alice"), S_OK);
  EXPECT_EQ(read(ch), "INFO one");
  EXPECT_EQ(read(ch), "INFO two");
  EXPECT_EQ(read(ch), "A\r");  // of CR CR LF one CR stays
  ASSERT_EQ(ch.SendLine("ANSWER", u""), S_OK);
  EXPECT_EQ(read(ch), "BC");
  ch.Close();
  EXPECT_EQ(service.Received(), (std::vector<std::string>{"BEGIN 1 1 logon alice", "ANSWER "}));
}

TEST_F(Channel, WritesEscapedUtf8) {
  FakeService service({ReadLine()});
  LogonChannel ch;
  ASSERT_EQ(ch.Open(), S_OK);
  ASSERT_EQ(ch.SendLine("ANSWER", u"Пётр\r\n\\x"), S_OK);
  ch.Close();
  EXPECT_EQ(service.Received(), (std::vector<std::string>{"ANSWER Пётр\\n\\\\x"}));
  EXPECT_EQ(ch.SendLine("ANSWER", u"42"), E_HANDLE);  // closed
}

TEST_F(Channel, BoundsAnUnterminatedLine) {
  // Exactly 4096 bytes without LF still lead to another read; one more byte fails.
  FakeService service({ReadLine(), SendRaw(std::string(4096, 'x')), ReadLine(), SendRaw("\n"),
                       ReadLine(), SendRaw(std::string(4097, 'y'))});
  LogonChannel ch;
  ASSERT_EQ(ch.Open(), S_OK);
  ch.SendLine("BEGIN", u"1");
  ch.SendLine("ANSWER", u"go");  // lets the server send the LF after the 4096 bytes
  EXPECT_EQ(read(ch), std::string(4096, 'x'));
  ch.SendLine("ANSWER", u"more");
  Bytes line;
  EXPECT_TRUE(Failed(ch.ReadLine(nullptr, line)));
  ch.Close();
}

TEST_F(Channel, ServerHangingUpEndsTheRead) {
  FakeService service({ReadLine(), SendRaw("RESULT al"), testing::HangUp()});
  LogonChannel ch;
  ASSERT_EQ(ch.Open(), S_OK);
  ch.SendLine("BEGIN", u"1");
  Bytes line;
  HRESULT hr = ch.ReadLine(nullptr, line);
  EXPECT_TRUE(Failed(hr));
  EXPECT_NE(hr, HresultFromWin32(ERROR_CANCELLED));
}

TEST_F(Channel, StatusCallbackCancelsTheWait) {
  FakeService service({ReadLine(), testing::HoldUntilHangUp()});
  LogonChannel ch;
  ASSERT_EQ(ch.Open(), S_OK);
  ch.SendLine("BEGIN", u"1");
  testing::RecordingStatus status;
  std::thread user([&] {
    while (status.polls < 1) std::this_thread::yield();
    status.stop = true;  // the user presses cancel during the wait
  });
  Bytes line;
  EXPECT_EQ(ch.ReadLine(&status, line), HresultFromWin32(ERROR_CANCELLED));
  user.join();
  ch.Close();
  EXPECT_EQ(service.Received(), (std::vector<std::string>{"BEGIN 1"}));  // it saw the hang-up
}

TEST_F(Channel, NoServiceAndImpostor) {
  LogonChannel ch;
  EXPECT_EQ(ch.Open(), HresultFromWin32(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(ch.IsOpen());

  testing::Impostor impostor;
  EXPECT_EQ(ch.Open(), E_ACCESSDENIED);
  EXPECT_FALSE(ch.IsOpen());
  EXPECT_EQ(impostor.Wait(), 0);  // it was reached and saw the hang-up, nothing else
}

}  // namespace
}  // namespace credprov
