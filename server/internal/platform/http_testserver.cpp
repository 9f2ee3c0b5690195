#include "platform/http_testserver.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/http_testserver_os.h"

namespace quilo::platform {

namespace {

constexpr int kPollMs = 20;
constexpr size_t kMaxHead = 64 * 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool parseHead(std::string_view head, TestRequest& r) {
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t a = line.find(' '), b = line.rfind(' ');
  if (a == std::string_view::npos || b == a) return false;
  r.Method = std::string(line.substr(0, a));
  r.Target = std::string(line.substr(a + 1, b - a - 1));
  size_t q = r.Target.find('?');
  r.Path = r.Target.substr(0, q);
  r.Query = q == std::string::npos ? "" : r.Target.substr(q + 1);
  while (eol != std::string_view::npos && eol + 2 < head.size()) {
    size_t start = eol + 2;
    eol = head.find("\r\n", start);
    std::string_view h =
        head.substr(start, eol == std::string_view::npos ? head.npos : eol - start);
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    r.Headers.Add(trim(h.substr(0, colon)), std::string(trim(h.substr(colon + 1))));
  }
  return true;
}

}  // namespace

struct TestServer::Impl {
  Handler handler;
  testnet::Socket listener = testnet::kInvalid;
  int port = 0;
  bool ipv6 = false;
  std::atomic<bool> stop{false};
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<TestRequest> requests;
  std::vector<std::thread> conns;  // touched by the accepting thread, then by the destructor
  std::thread acceptor;

  void acceptLoop() {
    while (!stop) {
      if (testnet::waitReadable(listener, kPollMs) <= 0) continue;
      testnet::Socket c = testnet::acceptOne(listener);
      if (c == testnet::kInvalid) continue;
      conns.emplace_back([this, c] {
        serve(c);
        testnet::closeSocket(c);
      });
    }
  }

  // Reads until buf holds n bytes; false when the peer closed or the server stops.
  bool fill(testnet::Socket c, std::string& buf, size_t n) {
    char chunk[16384];
    while (buf.size() < n) {
      if (stop) return false;
      int w = testnet::waitReadable(c, kPollMs);
      if (w < 0) return false;
      if (w == 0) continue;
      long got = testnet::recvSome(c, chunk, sizeof chunk);
      if (got <= 0) return false;
      buf.append(chunk, static_cast<size_t>(got));
    }
    return true;
  }

  void serve(testnet::Socket c) {
    std::string buf;
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (buf.size() > kMaxHead || !fill(c, buf, buf.size() + 1)) return;
      }
      TestRequest req;
      if (!parseHead(std::string_view(buf).substr(0, end + 2), req)) return;
      buf.erase(0, end + 4);
      size_t length = 0;
      if (std::string cl = req.Headers.Get("Content-Length"); !cl.empty()) length = std::stoul(cl);
      if (!fill(c, buf, length)) return;
      req.Body = buf.substr(0, length);
      buf.erase(0, length);
      {
        std::lock_guard lock(mu);
        requests.push_back(req);
      }
      TestResponse resp = handler(req);
      if (resp.Delay.count() > 0) {
        std::unique_lock lock(mu);
        if (cv.wait_for(lock, resp.Delay, [this] { return stop.load(); })) return;
      }
      std::string reason(StatusText(resp.Status));
      std::string out = "HTTP/1.1 " + std::to_string(resp.Status) + " " +
                        (reason.empty() ? "Status" : reason) + "\r\n";
      for (const auto& [k, v] : resp.Headers.Fields()) out += k + ": " + v + "\r\n";
      bool closing = resp.CloseDelimited || resp.Headers.Has("Content-Length");
      if (closing)
        out += "Connection: close\r\n\r\n";
      else
        out += "Content-Length: " + std::to_string(resp.Body.size()) + "\r\n\r\n";
      if (req.Method != "HEAD") out += resp.Body;
      if (!testnet::sendAll(c, out)) return;
      if (closing || req.Headers.Get("Connection") == "close") return;
    }
  }
};

TestServer::TestServer(Handler handler, bool ipv6) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->ipv6 = ipv6;
  impl_->listener = testnet::listenLoopback(&impl_->port, ipv6);
  if (impl_->listener != testnet::kInvalid)
    impl_->acceptor = std::thread([this] { impl_->acceptLoop(); });
}

TestServer::~TestServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
  }
  impl_->cv.notify_all();
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  for (auto& t : impl_->conns) t.join();
  testnet::closeSocket(impl_->listener);
}

int TestServer::Port() const { return impl_->port; }

std::string TestServer::URL() const {
  return (impl_->ipv6 ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(Port());
}

std::vector<TestRequest> TestServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace quilo::platform
