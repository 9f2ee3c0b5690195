// An in-memory duplex connection for the conversation tests: two ends, each reading what the
// other wrote. Writes never block; closing an end gives the other the end of its input.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "winlogon/protocol.h"

namespace quilo::winlogon {

class memPipe {
  struct Buffer {
    std::mutex mu;
    std::condition_variable cv;
    std::string data;
    bool closed = false;
  };

 public:
  class End final : public Stream {
   public:
    End(std::shared_ptr<Buffer> in, std::shared_ptr<Buffer> out) : in_(in), out_(out) {}
    ~End() override { Close(); }

    core::Result<size_t> Read(const core::Context& ctx, std::span<char> buf) override {
      auto hook = ctx.OnCancel([this] {
        std::lock_guard lock(in_->mu);
        in_->cv.notify_all();
      });
      std::unique_lock lock(in_->mu);
      in_->cv.wait(lock, [&] { return !in_->data.empty() || in_->closed || ctx.Done(); });
      if (in_->data.empty()) {
        if (in_->closed) return size_t{0};
        return core::Fail(ctx.Err());
      }
      size_t n = std::min(buf.size(), in_->data.size());
      std::copy_n(in_->data.begin(), n, buf.begin());
      in_->data.erase(0, n);
      return n;
    }

    core::Result<> Write(const core::Context&, std::string_view data) override {
      std::lock_guard lock(out_->mu);
      if (out_->closed) return core::Fail("write: closed pipe");
      out_->data += data;
      out_->cv.notify_all();
      return {};
    }

    // Ends the other side's input (and refuses later writes to it).
    void Close() {
      std::lock_guard lock(out_->mu);
      out_->closed = true;
      out_->cv.notify_all();
    }

   private:
    std::shared_ptr<Buffer> in_, out_;
  };

  memPipe()
      : a_(std::make_shared<Buffer>()),
        b_(std::make_shared<Buffer>()),
        server(a_, b_),
        client(b_, a_) {}

 private:
  std::shared_ptr<Buffer> a_, b_;

 public:
  End server, client;
};

}  // namespace quilo::winlogon
