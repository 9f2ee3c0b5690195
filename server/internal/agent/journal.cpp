#include "agent/journal.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "agent/portal.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/format.h"
#include "protocol/crypto.h"

namespace quilo::agent {
namespace {

// Reads journal lines in chunks from a source (the locked file, or a text), so that a journal
// of any length is never held whole. A line longer than the longest readable one is passed
// over without being kept.
class journalReader {
 public:
  // Reads at most buf.size() bytes at an offset; 0 at the end.
  using Source = std::function<core::Result<size_t>(uint64_t offset, std::span<char> buf)>;

  journalReader(Source source, uint64_t from) : source_(std::move(source)), at_(from) {}

  struct Line {
    uint64_t offset = 0;    // where the line starts
    std::string_view text;  // without its line feed and a carriage return before it
    bool tooLong = false;   // longer than kJournalMaxLine (text is then empty)
  };

  // The next line, or nullopt at the end. The text stays valid until the next call.
  core::Result<std::optional<Line>> Next() {
    bool skipping = false;  // inside a line that is too long
    uint64_t skippedFrom = 0;
    for (;;) {
      std::string_view pending(buf_.data() + start_, end_ - start_);
      size_t lf = pending.find('\n');
      if (lf != std::string_view::npos || (eof_ && (skipping || !pending.empty()))) {
        Line line;
        line.offset = skipping ? skippedFrom : at_ - pending.size();
        line.text = pending.substr(0, lf);
        start_ += lf == std::string_view::npos ? pending.size() : lf + 1;
        if (line.text.ends_with('\r')) line.text.remove_suffix(1);
        if (skipping || line.text.size() > kJournalMaxLine) {
          line.tooLong = true;
          line.text = {};
        }
        return line;
      }
      if (eof_) return std::nullopt;
      if (pending.size() > kJournalMaxLine + 1) {  // no line feed within reach: drop the bytes
        if (!skipping) skippedFrom = at_ - pending.size();
        skipping = true;
        start_ = end_ = 0;
      } else if (start_ > 0) {
        std::copy(pending.begin(), pending.end(), buf_.begin());
        end_ = pending.size();
        start_ = 0;
      }
      auto n = source_(at_, std::span<char>(buf_.data() + end_, buf_.size() - end_));
      if (!n) return core::Fail(n.error());
      if (*n == 0) eof_ = true;
      at_ += *n;
      end_ += *n;
    }
  }

  // The next event, skipping lines that are too long or do not decode; false at the end.
  core::Result<bool> NextEvent(LoginEvent& e, uint64_t* offset = nullptr) {
    for (;;) {
      auto line = Next();
      if (!line) return core::Fail(line.error());
      if (!*line) return false;
      if ((*line)->tooLong) continue;
      e = LoginEvent{};
      if (!core::json::DecodeInto((*line)->text, e)) continue;
      if (offset) *offset = (*line)->offset;
      return true;
    }
  }

 private:
  Source source_;
  uint64_t at_;  // where the byte after buf_[end_ - 1] is
  std::vector<char> buf_ = std::vector<char>(4 * kJournalMaxLine);
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
};

journalReader::Source fromText(std::string_view text) {
  return [text](uint64_t offset, std::span<char> buf) -> core::Result<size_t> {
    if (offset >= text.size()) return size_t{0};
    std::string_view rest = text.substr(offset, buf.size());
    std::copy(rest.begin(), rest.end(), buf.begin());
    return rest.size();
  };
}

journalReader::Source fromFile(core::LockedFile& file) {
  return [&file](uint64_t offset, std::span<char> buf) { return file.ReadAt(offset, buf); };
}

// Takes the journal's lock for an upload. Another upload may hold it for as long as its own
// caller allows (the service loop's 30 seconds), so this waits only until ctx ends: a logon's
// upload keeps to its 2 or 4 seconds.
core::Result<core::LockedFile> lockForUpload(const core::Context& ctx, const std::string& path) {
  using namespace std::chrono_literals;
  for (core::Clock::duration pause = 5ms;;
       pause = std::min<core::Clock::duration>(pause * 2, 100ms)) {
    auto file = core::tryLockFile(path);
    if (file || !core::Is(file.error(), core::ErrLocked)) return file;
    if (auto slept = core::Sleep(ctx, pause); !slept)
      return core::Fail(core::PathError("lock", path, slept.error()));
  }
}

}  // namespace

std::deque<LoginEvent> readEvents(std::string_view text) {
  std::deque<LoginEvent> events;
  journalReader lines(fromText(text), 0);
  for (LoginEvent e; lines.NextEvent(e).value_or(false);) {
    events.push_back(std::move(e));
    if (events.size() > kJournalKeep) events.pop_front();
  }
  return events;
}

core::Result<> RecordEvent(const Config& config, LoginEvent event) {
  if (!config.Portal) return {};
  if (event.ID.empty()) {
    auto id = protocol::RandomBytes(12);
    if (!id) return core::Fail(id.error());
    event.ID = core::Base64URLEncode(*id);
  }
  std::string line = core::json::Encode(event);
  if (line.size() > kJournalMaxLine)
    return core::Fail(core::Errorf("event %s: %d bytes, the journal holds lines of at most %d",
                                   event.ID, line.size(), kJournalMaxLine));
  line.push_back('\n');
  if (auto r = core::mkdirAll(config.RuntimeDir, 0700); !r) return r;
  auto file = core::lockFile(config.eventsPath());
  if (!file) return core::Fail(file.error());
  auto written = file->Append(line);
  auto closed = file->Close();
  if (!written) return written;
  return closed;
}

namespace {

// One upload of the journal (FlushEvents without the sharing).
core::Result<> flushEvents(const core::Context& ctx, const Config& config) {
  const std::string path = config.eventsPath();
  // Locking creates a missing file; a journal that does not exist is left so. (When even
  // that cannot be told, locking reports the error.)
  std::error_code ec;
  if (!std::filesystem::exists(core::ToPath(path), ec) && !ec) return {};
  auto file = lockForUpload(ctx, path);
  if (!file) return core::Fail(file.error());

  // First pass: where each of the newest kJournalKeep events starts.
  std::deque<uint64_t> kept;
  {
    journalReader lines(fromFile(*file), 0);
    LoginEvent e;
    uint64_t offset = 0;
    for (;;) {
      auto more = lines.NextEvent(e, &offset);
      if (!more) return core::Fail(more.error());
      if (!*more) break;
      kept.push_back(offset);
      if (kept.size() > kJournalKeep) kept.pop_front();
    }
  }

  // Second pass: those events in requests of kJournalBatch, in order. The next request's body
  // is made while the previous request is on its way, and goes out only after that one
  // succeeded: the first failure ends the upload and leaves the journal whole.
  if (!kept.empty()) {
    const size_t total = kept.size();
    journalReader lines(fromFile(*file), kept.front());
    kept = {};
    portalHTTP http = newPortalHTTP(config.Portal->URL);
    std::future<core::Result<>> inflight;
    auto finish = [&]() -> core::Result<> {
      return inflight.valid() ? inflight.get() : core::Result<>{};
    };
    std::string body;
    LoginEvent e;
    for (size_t done = 0; done < total;) {
      body = "{\"events\":[";
      size_t n = 0;
      for (; n < kJournalBatch && done + n < total; ++n) {
        auto more = lines.NextEvent(e);
        if (!more || !*more) {
          (void)finish();
          return more ? core::Fail(core::PathError("read", path,
                                                   core::Error("journal changed under its lock")))
                      : core::Fail(more.error());
        }
        if (n > 0) body += ',';
        body += core::json::Encode(e);
      }
      body += "]}";
      if (auto r = finish(); !r)
        return r;  // the journal stays whole; the file closes with its lock
      inflight = std::async(std::launch::async, [&http, &ctx, &config, body = std::move(body)] {
        return http.call(ctx, "POST", "/v1/agent/events", config.Portal->ServerToken, body,
                         nullptr);
      });
      done += n;
    }
    if (auto r = finish(); !r) return r;
  }
  auto truncated = file->WriteAll("");
  auto closed = file->Close();
  if (!truncated) return truncated;
  return closed;
}

}  // namespace

core::Result<> EventUploads::Run(const core::Context& ctx,
                                 const std::function<core::Result<>()>& upload) {
  auto hook = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  const uint64_t wanted = started_ + 1;  // a run that begins after this call
  for (;;) {
    if (finished_ >= wanted) return last_;
    if (!running_) {
      running_ = true;
      const uint64_t mine = ++started_;
      lock.unlock();
      core::Result<> r = upload();
      lock.lock();
      running_ = false;
      finished_ = mine;
      last_ = r;
      cv_.notify_all();
      return r;
    }
    if (ctx.Done()) return core::Fail(ctx.Err());
    cv_.wait(lock);
  }
}

core::Result<> FlushEvents(const core::Context& ctx, const Config& config) {
  if (!config.Portal) return {};
  if (config.eventUploads)
    return config.eventUploads->Run(ctx, [&] { return flushEvents(ctx, config); });
  return flushEvents(ctx, config);
}

}  // namespace quilo::agent
