// A small HTTP/1.1 server on 127.0.0.1 for tests of the HTTP client and its users, on Linux
// and on Windows alike: an accepting thread and one thread per connection, keep-alive, every
// request recorded and answered by the test's handler (which may ask for a delay, as a long
// poll does; the delay ends early when the server stops).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/http.h"

namespace quilo::platform {

struct TestRequest {
  std::string Method;
  std::string Target;  // as on the request line (absolute for requests through a proxy)
  std::string Path;    // Target without the query
  std::string Query;
  Header Headers;
  std::string Body;
};

struct TestResponse {
  int Status = 200;
  Header Headers;
  std::string Body;
  std::chrono::milliseconds Delay{0};  // wait before answering
  // The body ends when the connection closes (no Content-Length). A Content-Length header
  // that the handler sets itself is sent as it is, and the connection closes after the body.
  bool CloseDelimited = false;

  TestResponse(int status = 200, std::string body = {}) : Status(status), Body(std::move(body)) {}
  TestResponse& WithHeader(std::string_view name, std::string value) {
    Headers.Add(name, std::move(value));
    return *this;
  }
  TestResponse& Unsized() {
    CloseDelimited = true;
    return *this;
  }
  TestResponse& After(std::chrono::milliseconds delay) {
    Delay = delay;
    return *this;
  }
};

class TestServer {
 public:
  using Handler = std::function<TestResponse(const TestRequest&)>;

  // Listens at once on 127.0.0.1 (with ipv6 on ::1; Port() is 0 when that is not possible);
  // the handler may be called from several threads.
  explicit TestServer(Handler handler, bool ipv6 = false);
  ~TestServer();  // stops: open connections close, delays end, threads are joined
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int Port() const;
  // "http://127.0.0.1:PORT" or "http://[::1]:PORT"
  std::string URL() const;
  // Every request received so far, in order of arrival.
  std::vector<TestRequest> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quilo::platform
