/*
 * Turns the bytes of the logon pipe into lines and the BEGIN line into checked fields. A
 * lineReader's task loops in run: lineBuffer cuts a line from the stream, run puts it in line_,
 * and Next, called from another thread, takes it out and wakes run for the next one. Both sides
 * share line_ and err_ under mu_ and signal each change through cv_. When reading fails or the
 * context ends, stop stores the error for Next and then calls onStop_.
 */
#include "winlogon/protocol.h"

#include <charconv>

#include "core/format.h"

namespace quilo::winlogon {

const core::Error ErrProtocol = core::Sentinel("winlogon: protocol error");
const core::Error ErrUnexpectedEOF = core::Sentinel("unexpected EOF");

// Doubling the backslash keeps a typed backslash and n apart from a line feed: the two characters
// become three, and unescape restores them. Text with carriage returns does not survive the round
// trip.
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c != '\r')
      out += c;
  }
  return out;
}

std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    // Consumes the pair at once, so an escaped backslash cannot start another escape: backslash,
    // backslash, n gives a backslash and a plain n.
    char next = text[++i];
    out += next == 'n' ? '\n' : next;
  }
  return out;
}

core::Result<Begin> parseBegin(std::string_view line) {
  // At most five parts split at single blanks; the fifth keeps the rest of the line.
  std::array<std::string_view, 5> part;
  size_t n = 0;
  // Stopping at four splits leaves the fifth slot for the rest: "BEGIN 1 2 logon Anna K" ends with
  // the part "Anna K". Two blanks in a row yield an empty part, which the checks below refuse.
  while (n < 4) {
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos) break;
    part[n++] = line.substr(0, blank);
    line.remove_prefix(blank + 1);
  }
  part[n++] = line;
  if (n != 5 || part[0] != "BEGIN" || part[4].empty())
    return core::Fail(core::Errorf("%w: bad BEGIN", ErrProtocol));
  if (part[1] != "1")
    return core::Fail(core::Errorf("%w: unsupported version %.8q", ErrProtocol, part[1]));
  Begin b;
  const char* end = part[2].data() + part[2].size();
  // from_chars into an unsigned number takes no sign and reports overflow, so "+2", "-1" and
  // 4294967296 fail. For "0x2" it stops at the x, which the comparison with end catches.
  auto [at, ec] = std::from_chars(part[2].data(), end, b.Session);
  if (part[2].empty() || ec != std::errc() || at != end)
    return core::Fail(core::Errorf("%w: bad session", ErrProtocol));
  b.User = unescape(part[4]);
  if (part[3] != "logon" && part[3] != "unlock")
    return core::Fail(core::Errorf("%w: bad usage %.10q", ErrProtocol, part[3]));
  b.Usage = part[3];
  return b;
}

// The task copies ctx but holds conn by reference, so the stream must outlive the reader.
lineReader::lineReader(const core::Context& ctx, Stream& conn, std::function<void()> onStop)
    : onStop_(std::move(onStop)), task_([this, ctx, &conn] { run(ctx, conn); }) {}

lineReader::~lineReader() = default;  // the jthread joins

void lineReader::stop(core::Error why) {
  {
    std::lock_guard lock(mu_);
    err_ = std::move(why);
  }
  cv_.notify_all();
  // Called after mu_ is released, so the callback does not run under the reader's lock. A waiting
  // Next may therefore return the error before onStop_ has run.
  if (onStop_) onStop_();
}

core::Result<std::string> lineBuffer::ReadLine(const core::Context& ctx, Stream& conn) {
  for (;;) {
    std::string_view pending(buf_.data() + start_, end_ - start_);
    if (size_t lf = pending.find('\n'); lf != std::string_view::npos) {
      std::string_view line = pending.substr(0, lf);
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      start_ += lf + 1;
      return std::string(line);
    }
    // A full buffer without a line feed can never complete its line. This check also guarantees
    // that the Read below gets a non-empty span once the pending bytes have moved to the front.
    if (pending.size() == buf_.size())
      return core::Fail(core::Errorf("%w: line too long", ErrProtocol));
    if (start_ > 0) {  // make room for the rest of the line at the front
      std::copy(pending.begin(), pending.end(), buf_.begin());
      end_ = pending.size();
      start_ = 0;
    }
    auto n = conn.Read(ctx, std::span<char>(buf_.data() + end_, buf_.size() - end_));
    if (!n) return core::Fail(n.error());
    if (*n == 0) return core::Fail(ErrUnexpectedEOF);
    end_ += *n;
  }
}

void lineReader::run(core::Context ctx, Stream& conn) {
  lineBuffer buf;
  for (;;) {
    auto line = buf.ReadLine(ctx, conn);
    if (!line) return stop(line.error());
    // Wakes the wait below when the context ends. The callback locks mu_ so that its signal cannot
    // fall between the wait's check and its sleep, and it is registered before this thread takes
    // the lock.
    auto hook = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    line_ = std::move(*line);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !line_ || ctx.Done(); });
    if (line_) {  // the conversation ended without taking it
      line_.reset();
      // stop locks mu_ itself, and a std::mutex must not be locked twice by one thread.
      lock.unlock();
      return stop(ctx.Err());
    }
  }
}

core::Result<std::string> lineReader::Next(const core::Context& ctx) {
  auto hook = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return line_ || err_ || ctx.Done(); });
  // A waiting line wins over an ended ctx. err_ is never cleared, so each later call fails with
  // the same error.
  if (line_) {
    std::string line = std::move(*line_);
    line_.reset();
    cv_.notify_all();
    return line;
  }
  if (err_) return core::Fail(*err_);
  return core::Fail(ctx.Err());
}

}  // namespace quilo::winlogon
