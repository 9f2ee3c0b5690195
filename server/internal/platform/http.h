// HTTP for every network conversation of the program. HttpTransport performs exactly one
// request and reads its response (no redirects, bound to a context, TLS verified against the
// system's trust store, proxies from the environment). HttpClient sits on a transport, follows
// redirects itself so that every hop passes through the transport again, and bounds each
// request with an overall time limit. The default transport is libcurl on Linux and WinHTTP
// on Windows.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/format.h"
#include "core/url.h"

namespace quilo::platform {

// Header fields in the order given; names compare without regard to letter case.
class Header {
 public:
  // The first value of the field, or empty.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The most bytes of a response body a request reads unless it asks for another limit.
inline constexpr size_t kDefaultMaxBody = size_t{1} << 20;

struct HttpResponse;

// Takes the body of a response piece by piece instead of HttpResponse::Body, for bodies too
// large to hold in memory (release packages). MaxBody still bounds what it is given.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Called once the status and the headers are known, before any of the body; false leaves
  // the body to HttpResponse::Body as usual (an error answer, a redirect).
  virtual bool Accept(const HttpResponse& head) = 0;
  // One piece of the body; an error ends the request with that error.
  virtual core::Result<> Write(std::string_view data) = 0;
};

struct HttpRequest {
  std::string Method = "GET";
  core::URL URL;
  Header Headers;
  std::optional<std::string> Body;
  // The transport reads at most this many bytes of the response body and then stops.
  size_t MaxBody = kDefaultMaxBody;
  // When set, the body of a response that the sink accepts goes to the sink.
  std::shared_ptr<BodySink> Sink;
};

struct HttpResponse {
  int StatusCode = 0;
  std::string Status;  // "404 Not Found"
  Header Headers;
  std::string Body;        // at most the request's MaxBody bytes; empty when sunk
  bool Truncated = false;  // the body went on past MaxBody
  bool Sunk = false;       // the body went to the request's sink
  core::URL URL;           // the URL that gave this response (the last hop of redirects)
};

// A request for method and URL; a URL that does not parse gives `parse "URL": ...`.
core::Result<HttpRequest> NewRequest(std::string_view method, std::string_view url,
                                     std::optional<std::string> body = std::nullopt);

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // One request and its response. Ending ctx ends the request at once with ctx's error.
  virtual core::Result<HttpResponse> RoundTrip(const core::Context& ctx,
                                               const HttpRequest& req) = 0;
};

// The platform's transport, shared by the whole process (connections are reused).
std::shared_ptr<HttpTransport> DefaultTransport();

// Reads one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The proxy for a request URL by the environment: HTTPS_PROXY for https and HTTP_PROXY for
// http URLs (upper or lower case names, the upper case one first), unless NO_PROXY (a comma
// list of "*", host names matching themselves and their subdomains, ".suffix", addresses,
// address ranges, each optionally with ":port") excludes the host. Loopback hosts never go
// through a proxy. A proxy written without scheme is an http proxy.
core::Result<std::optional<core::URL>> ProxyForURL(const core::URL& u, const EnvLookup& env);

// "Get", "Post", "Delete": the method as named in error texts.
std::string MethodName(std::string_view method);

// A client over a transport. Do follows at most 10 redirects: 301, 302 and 303 repeat as GET
// without body (HEAD stays HEAD), 307 and 308 repeat method and body; Authorization goes only
// to the host of the first request. Errors name the caller's method and the URL of the hop
// that failed: `Post "URL": reason`.
class HttpClient {
 public:
  static constexpr int kMaxRedirects = 10;

  // timeout bounds each Do as a whole (redirects and body included); zero means none.
  explicit HttpClient(std::shared_ptr<HttpTransport> transport, core::Duration timeout = {});

  core::Result<HttpResponse> Do(const core::Context& ctx, HttpRequest req) const;

  core::Duration Timeout() const { return timeout_; }
  const std::shared_ptr<HttpTransport>& Transport() const { return transport_; }

 private:
  std::shared_ptr<HttpTransport> transport_;
  core::Duration timeout_;
};

// The standard reason phrase of a status code ("Not Found"), or empty.
std::string_view StatusText(int code);

}  // namespace quilo::platform
