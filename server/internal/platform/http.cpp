#include "platform/http.h"

#include <algorithm>

#include "core/ip.h"
#include "core/strings.h"
#include "platform/http_os.h"

namespace quilo::platform {

namespace {

// The port of a URL, or the default port of its scheme.
std::string effectivePort(const core::URL& u) {
  std::string p = u.Port();
  if (!p.empty()) return p;
  std::string scheme = core::ASCIILower(u.Scheme);
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return "";
}

std::optional<std::string> envAny(const EnvLookup& env, const std::string& upper,
                                  const std::string& lower) {
  for (const auto& name : {upper, lower})
    if (auto v = env(name); v && !v->empty()) return v;
  return std::nullopt;
}

// host and port of a NO_PROXY entry: "name", "name:port", "[v6]:port", "v6".
std::pair<std::string, std::string> splitEntry(std::string_view p) {
  if (p.starts_with("[")) {
    size_t close = p.find(']');
    if (close != std::string_view::npos) {
      std::string_view rest = p.substr(close + 1);
      return {std::string(p.substr(1, close - 1)),
              rest.starts_with(":") ? std::string(rest.substr(1)) : std::string()};
    }
  }
  size_t colon = p.find(':');
  if (colon != std::string_view::npos && p.find(':', colon + 1) == std::string_view::npos)
    return {std::string(p.substr(0, colon)), std::string(p.substr(colon + 1))};
  return {std::string(p), std::string()};
}

bool excludedByNoProxy(std::string_view noProxy, const std::string& host, const std::string& port) {
  auto ip = core::ParseIP(host);
  for (const std::string& raw : core::Split(noProxy, ',')) {
    std::string p = core::ASCIILower(core::TrimSpace(raw));
    if (p.empty()) continue;
    if (p == "*") return true;
    if (auto net = core::ParseCIDR(p)) {
      if (ip && net->Contains(*ip)) return true;
      continue;
    }
    auto [phost, pport] = splitEntry(p);
    bool portOK = pport.empty() || pport == port;
    if (auto pip = core::ParseIP(phost)) {
      if (ip && *ip == *pip && portOK) return true;
      continue;
    }
    if (phost.empty()) continue;
    if (phost.starts_with("*.")) phost = phost.substr(1);
    bool matchHost = phost[0] != '.';
    if (matchHost) phost = "." + phost;
    bool match = host.ends_with(phost) || (matchHost && host == phost.substr(1));
    if (match && portOK) return true;
  }
  return false;
}

bool validProxyScheme(std::string_view s) {
  std::string l = core::ASCIILower(s);
  return l == "http" || l == "https" || l == "socks5" || l == "socks5h";
}

}  // namespace

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (core::EqualFold(k, name)) return v;
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (core::EqualFold(k, name)) out.push_back(v);
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return core::EqualFold(f.first, name); });
}

void Header::Set(std::string_view name, std::string value) {
  Del(name);
  Add(name, std::move(value));
}

void Header::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return core::EqualFold(f.first, name); });
}

core::Result<HttpRequest> NewRequest(std::string_view method, std::string_view url,
                                     std::optional<std::string> body) {
  auto u = core::ParseURL(url);
  if (!u) return core::Fail(u.error());
  HttpRequest req;
  req.Method = method.empty() ? "GET" : std::string(method);
  req.URL = std::move(*u);
  req.Body = std::move(body);
  return req;
}

std::shared_ptr<HttpTransport> DefaultTransport() {
  static const std::shared_ptr<HttpTransport> t = newDefaultTransport();
  return t;
}

core::Result<std::optional<core::URL>> ProxyForURL(const core::URL& u, const EnvLookup& env) {
  std::string host = core::ASCIILower(u.Hostname());
  if (host.empty() || core::IsLoopbackHostName(host)) return std::nullopt;
  std::string scheme = core::ASCIILower(u.Scheme);
  std::optional<std::string> proxy;
  if (scheme == "https")
    proxy = envAny(env, "HTTPS_PROXY", "https_proxy");
  else if (scheme == "http")
    proxy = envAny(env, "HTTP_PROXY", "http_proxy");
  if (!proxy) return std::nullopt;
  if (auto noProxy = envAny(env, "NO_PROXY", "no_proxy"))
    if (excludedByNoProxy(*noProxy, host, effectivePort(u))) return std::nullopt;

  auto p = core::ParseURL(*proxy);
  bool schemeless = proxy->find("://") == std::string::npos;
  if (schemeless && (!p || p->Host.empty() || !validProxyScheme(p->Scheme))) {
    auto withScheme = core::ParseURL("http://" + *proxy);
    if (withScheme && !withScheme->Host.empty()) return std::optional<core::URL>(*withScheme);
  }
  if (!p) return core::Fail(core::Errorf("invalid proxy address %q: %w", *proxy, p.error()));
  if (p->Host.empty()) return core::Fail(core::Errorf("invalid proxy address %q: no host", *proxy));
  return std::optional<core::URL>(*p);
}

std::string MethodName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out(1, method[0]);
  out += core::ASCIILower(method.substr(1));
  return out;
}

HttpClient::HttpClient(std::shared_ptr<HttpTransport> transport, core::Duration timeout)
    : transport_(std::move(transport)), timeout_(timeout) {}

core::Result<HttpResponse> HttpClient::Do(const core::Context& parent, HttpRequest req) const {
  core::Context ctx = timeout_ > core::Duration::zero() ? parent.WithTimeout(timeout_) : parent;
  // Errors name the caller's method (a redirect may have turned it into GET) and the URL of
  // the hop that failed.
  const std::string op = MethodName(req.Method);
  auto fail = [&](const HttpRequest& r, const core::Error& e) {
    std::string url = r.URL.Redacted();
    if (ctx.Done() && !parent.Done())  // the client's own limit, not the caller's
      return core::Fail(core::Errorf("%s %q: %w (client timeout %s)", op, url, ctx.Err(),
                                     core::FormatDuration(timeout_)));
    if (ctx.Done()) return core::Fail(core::Errorf("%s %q: %w", op, url, ctx.Err()));
    return core::Fail(core::Errorf("%s %q: %w", op, url, e));
  };

  // A value with a line break would add headers of its own (tokens come from the relay and
  // the portal): refused before anything is sent.
  for (const auto& [name, value] : req.Headers.Fields())
    if (value.find_first_of("\r\n") != std::string::npos ||
        name.find_first_of("\r\n: ") != std::string::npos)
      return fail(req, core::Errorf("invalid header field value for %q", name));

  const Header original = req.Headers;
  const std::string firstHost = core::ASCIILower(req.URL.Hostname());
  bool withBody = true;  // false once a redirect has turned the request into a GET
  int redirects = 0;
  for (;;) {
    if (ctx.Done()) return fail(req, ctx.Err());
    auto resp = transport_->RoundTrip(ctx, req);
    if (!resp) return fail(req, resp.error());
    int code = resp->StatusCode;
    if (code != 301 && code != 302 && code != 303 && code != 307 && code != 308) return resp;
    std::string location = resp->Headers.Get("Location");
    if (location.empty()) return resp;
    auto target = req.URL.Parse(location);
    if (!target)
      return fail(req,
                  core::Errorf("failed to parse Location header %q: %w", location, target.error()));

    HttpRequest next;
    next.URL = std::move(*target);
    next.URL.Fragment.clear();
    next.MaxBody = req.MaxBody;
    next.Sink = req.Sink;
    next.Method = req.Method;
    next.Body = req.Body;
    if (code == 301 || code == 302 || code == 303) {
      if (next.Method != "GET" && next.Method != "HEAD") next.Method = "GET";
      next.Body.reset();
      withBody = false;
    }
    next.Headers = original;
    if (!withBody) {
      next.Headers.Del("Content-Type");
      next.Headers.Del("Content-Length");
    }
    if (core::ASCIILower(next.URL.Hostname()) != firstHost) next.Headers.Del("Authorization");
    if (redirects == kMaxRedirects)
      return fail(next, core::Errorf("stopped after %d redirects", kMaxRedirects));
    ++redirects;
    req = std::move(next);
  }
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace quilo::platform
