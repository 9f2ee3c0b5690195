// The line protocol of the logon pipe, shared by both ends: the byte stream a conversation
// runs over, the escaping of free text, the BEGIN line, the protocol's limits and its errors,
// and the line reader that splits a connection into lines one at a time.
//
//   winlogon::Begin b = winlogon::parseBegin("BEGIN 1 2 logon CORP\\\\alice").value();
//   // b.Session == 2, b.Usage == "logon", b.User == "CORP\\alice"
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "core/context.h"
#include "core/error.h"

namespace quilo::winlogon {

// The pipe of the logon channel.
inline constexpr const char* kPipeName = "\\\\.\\pipe\\QuiloID-logon";
inline constexpr int kProtocolVersion = 1;
// Longest accepted incoming line, line feed included.
inline constexpr size_t kMaxLine = 4098;
// Longest accepted ANSWER text, in its escaped form.
inline constexpr size_t kMaxAnswer = 256;
// The whole conversation, counted from its start.
inline constexpr std::chrono::seconds kConversationLimit{300};
// Wait for the first line.
inline constexpr std::chrono::seconds kFirstLineWait{10};

// Every protocol violation wraps this value: "winlogon: protocol error: bad BEGIN".
extern const core::Error ErrProtocol;
// A connection that ended before a complete line.
extern const core::Error ErrUnexpectedEOF;

// A connection as a conversation sees it. Reads and writes end when their context ends (with
// its error); a write that the other side's buffer takes at once succeeds even then, so a
// final answer still goes out after the conversation's time is up.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at most buf.size() bytes; 0 at the end of the input.
  virtual core::Result<size_t> Read(const core::Context& ctx, std::span<char> buf) = 0;
  // Writes all of data.
  virtual core::Result<> Write(const core::Context& ctx, std::string_view data) = 0;
};

// Free text on the line: a backslash doubled, a line feed as backslash and n, carriage
// returns dropped.
std::string escape(std::string_view text);
// The reverse, left to right: backslash n is a line feed, a backslash and any other byte is
// that byte, a backslash at the very end stays.
std::string unescape(std::string_view text);

// "BEGIN 1 <session> <usage> <user>".
struct Begin {
  uint32_t Session = 0;
  std::string Usage;  // "logon" or "unlock"
  std::string User;   // unescaped; may hold blanks
};
core::Result<Begin> parseBegin(std::string_view line);

// Splits a stream into lines: each ReadLine returns the next line without its trailing carriage
// returns and line feeds. Fails with "line too long" when a line does not fit the 4098 bytes of
// the buffer, with "unexpected EOF" at the end of the input (also after a last line without
// line feed), or with the read's error.
class lineBuffer {
 public:
  core::Result<std::string> ReadLine(const core::Context& ctx, Stream& conn);

 private:
  std::array<char, kMaxLine> buf_;
  size_t start_ = 0, end_ = 0;  // unread bytes are buf_[start_, end_)
};

// Reads a connection in a task of its own and hands over one line at a time, without its
// trailing carriage returns and line feeds; the next line is split off only after the previous
// one was taken. It stops at a line longer than the buffer ("line too long"), at the end of the
// input ("unexpected EOF"), on a read error, or when its context ends; onStop runs then, once.
// The destructor ends the task, which the owner causes by ending the context.
class lineReader {
 public:
  lineReader(const core::Context& ctx, Stream& conn, std::function<void()> onStop);
  ~lineReader();
  lineReader(const lineReader&) = delete;
  lineReader& operator=(const lineReader&) = delete;

  // The next line; once the reader has stopped, its error; when ctx ends first, ctx's error.
  core::Result<std::string> Next(const core::Context& ctx);

 private:
  void run(core::Context ctx, Stream& conn);
  void stop(core::Error why);

  std::function<void()> onStop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> line_;
  std::optional<core::Error> err_;
  std::jthread task_;  // last: started when everything above exists
};

}  // namespace quilo::winlogon
