/*
 * Checks the logon pipe's text rules and line splitting, from pure functions up to the threaded
 * reader. Escaping and BEGIN parsing run on literal strings, with refused lines compared by their
 * full error text. The line tests write into one end of an in-memory pipe and read from the other,
 * first through a lineBuffer directly, then through a lineReader with its own task. There the
 * order of writing, closing and cancelling decides which result comes next.
 */
#include "winlogon/protocol.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "winlogon/memstream_test.h"

namespace quilo::winlogon {
namespace {

using namespace std::chrono_literals;

TEST(Escape, RoundTripsAndReadsLeftToRight) {
  EXPECT_EQ(escape("a\\b\nc\r\nd"), "a\\\\b\\nc\\nd");
  // Without carriage returns the round trip is exact, even with a real line feed and a literal
  // backslash and n in the same text.
  EXPECT_EQ(unescape(escape("a\\b\nc\\n")), "a\\b\nc\\n");
  struct {
    std::string in, want;
  } cases[] = {
      {"CORP\\\\alice", "CORP\\alice"},
      {"line\\nnext", "line\nnext"},
      {"\\x\\\"", "x\""},
      {"end\\", "end\\"},
      {"\\\\n", "\\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unescape(c.in), c.want) << c.in;
}

TEST(ParseBegin, AcceptsOnlyWellFormedLines) {
  auto ok = parseBegin("BEGIN 1 2 logon CORP\\\\alice");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Session, 2u);
  EXPECT_EQ(ok->Usage, "logon");
  EXPECT_EQ(ok->User, "CORP\\alice");

  // 4294967295 is the largest session a uint32_t holds; one more is refused below. The double
  // blank in the name survives because splitting stops after the fourth blank.
  auto blanks = parseBegin("BEGIN 1 4294967295 unlock Anna Maria  K");
  ASSERT_TRUE(blanks);
  EXPECT_EQ(blanks->Session, 4294967295u);
  EXPECT_EQ(blanks->User, "Anna Maria  K");

  // "BEGIN 1 2 logon " has a fifth part, but an empty one; without the last blank there are only
  // four. The double blank after BEGIN makes the version empty. Quoted values are cut, the version
  // to 8 characters and the usage to 10.
  struct {
    std::string line, err;
  } bad[] = {
      {"BEGIN 1 2 logon ", "bad BEGIN"},
      {"BEGIN 1 2 logon", "bad BEGIN"},
      {"BEGIN  1 2 logon alice", "unsupported version \"\""},
      {"begin 1 2 logon alice", "bad BEGIN"},
      {"PING 2", "bad BEGIN"},
      {"BEGIN 2 2 logon alice", "unsupported version \"2\""},
      {"BEGIN 123456789 2 logon alice", "unsupported version \"12345678\""},
      {"BEGIN 1 4294967296 logon alice", "bad session"},
      {"BEGIN 1 -1 logon alice", "bad session"},
      {"BEGIN 1 +2 logon alice", "bad session"},
      {"BEGIN 1 0x2 logon alice", "bad session"},
      {"BEGIN 1  logon alice", "bad session"},
      {"BEGIN 1 2 Logon alice", "bad usage \"Logon\""},
      {"BEGIN 1 2 unlock-screen-now alice", "bad usage \"unlock-scr\""},
  };
  for (const auto& c : bad) {
    auto r = parseBegin(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_TRUE(core::Is(r.error(), ErrProtocol));
    EXPECT_EQ(r.error().Message(), "winlogon: protocol error: " + c.err) << c.line;
  }
}

// Reads until ReadLine fails and returns that error's message. Lines are appended to got, so a
// caller that reuses it clears it first.
std::string readAll(memPipe::End& end, lineBuffer& lines, std::vector<std::string>& got) {
  auto ctx = core::Context::Background();
  for (;;) {
    auto l = lines.ReadLine(ctx, end);
    if (!l) return l.error().Message();
    got.push_back(*l);
  }
}

TEST(LineBuffer, SplitsTrimsAndBoundsLines) {
  memPipe p;
  // With its line feed this line is exactly kMaxLine, 4097 + 1 = 4098 bytes, the longest that
  // fits.
  std::string longest(kMaxLine - 1, 'x');
  // Both carriage returns after "a" are trimmed, the doubled line feed gives an empty line, and
  // "last" is lost because no line feed ends it.
  ASSERT_TRUE(p.client.Write(core::Context::Background(), "a\r\r\nb\n\n" + longest + "\nlast"));
  p.client.Close();
  lineBuffer lines;
  std::vector<std::string> got;
  EXPECT_EQ(readAll(p.server, lines, got), "unexpected EOF");
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "", longest}));

  // 4098 y's fill the buffer before their line feed arrives. The "ok" line ahead of them makes the
  // reader move the rest to the front first, and the pipe stays open, so the error cannot come
  // from its end.
  memPipe q;
  ASSERT_TRUE(
      q.client.Write(core::Context::Background(), "ok\n" + std::string(kMaxLine, 'y') + "\n"));
  lineBuffer lines2;
  got.clear();
  EXPECT_EQ(readAll(q.server, lines2, got), "winlogon: protocol error: line too long");
  EXPECT_EQ(got, std::vector<std::string>{"ok"});
}

// The reader hands over one line at a time: a line sent early waits for the next Next, and
// the reader's stop (here the end of the input) runs onStop and is seen after the lines.
TEST(LineReader, HandsOverLinesThenItsError) {
  memPipe p;
  auto ctx = core::Context::Background().WithCancel();
  std::atomic<int> stops{0};
  std::promise<void> stopped;
  {
    lineReader reader(ctx, p.server, [&] {
      // A second set_value would throw inside the reader's task; the counter prevents that and
      // leaves a repeated stop to the check of stops.
      if (stops++ == 0) stopped.set_value();
    });
    ASSERT_TRUE(p.client.Write(ctx, "ANSWER 1\nANSWER 2\n"));
    auto first = reader.Next(ctx);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "ANSWER 1");
    auto quick = core::Context::Background().WithTimeout(20ms);
    auto second = reader.Next(quick);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, "ANSWER 2");
    // This timeout ends Next's wait, not the reader, which runs on ctx; hence stops is still 0.
    auto none = reader.Next(core::Context::Background().WithTimeout(20ms));
    ASSERT_FALSE(none);
    EXPECT_TRUE(core::Is(none.error(), core::ErrDeadlineExceeded));
    EXPECT_EQ(stops, 0);
    p.client.Close();
    auto eof = reader.Next(ctx);
    ASSERT_FALSE(eof);
    EXPECT_EQ(eof.error().Message(), "unexpected EOF");
    // The stop is announced after the error is handed over, so it is awaited.
    ASSERT_EQ(stopped.get_future().wait_for(5s), std::future_status::ready);
    // The reader's task ends with the input, so its destructor can join although ctx was never
    // cancelled.
    EXPECT_EQ(stops, 1);
  }
  // A reader blocked in a read ends with its context (the destructor joins it).
  memPipe q;
  auto ctx2 = core::Context::Background().WithCancel();
  lineReader blocked(ctx2, q.server, [] {});
  // Must come before the end of the scope: the destructor joins but does not cancel, and would
  // wait forever on the silent pipe.
  ctx2.Cancel();
}

}  // namespace
}  // namespace quilo::winlogon
