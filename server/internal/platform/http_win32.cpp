// The WinHTTP transport, in asynchronous mode: every step of a request completes through the
// status callback and an event, so the calling thread waits for either that event or the
// context's cancel event and can leave at once. The per-request state belongs to the request
// handle and is freed by the callback when WinHTTP reports that handle closed.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>

#include "core/utf8.h"
#include "platform/http_os.h"

namespace quilo::platform {

namespace {

std::wstring wide(std::string_view s) {
  std::u16string u = core::ToUTF16(s);
  return std::wstring(u.begin(), u.end());
}

std::string narrow(const wchar_t* s, size_t n) {
  return core::FromUTF16(std::u16string(reinterpret_cast<const char16_t*>(s), n));
}

struct InternetDeleter {
  void operator()(void* h) const { WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetDeleter>;

struct EventDeleter {
  void operator()(void* h) const { CloseHandle(h); }
};
using Event = std::unique_ptr<void, EventDeleter>;

std::string errorText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "connection refused or host unreachable";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "host name not resolved";
    case ERROR_WINHTTP_TIMEOUT:
      return "timed out";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "connection reset";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "malformed HTTP response";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "TLS connection failed";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "request cancelled";
    default:
      break;
  }
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                               FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), code, 0,
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) {
    text = narrow(buf, n);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
      text.pop_back();
  }
  if (buf) LocalFree(buf);
  return text.empty() ? "error " + std::to_string(code) : text;
}

core::Error winhttpError(DWORD code) { return core::Error("winhttp: " + errorText(code)); }

// What a failed TLS check was about, from the flags of WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
// a wrong host name or an expired certificate needs another remedy than an unknown issuer.
core::Error secureError(DWORD flags) {
  const char* why = "TLS connection failed";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED)
    why = "TLS certificate revoked";
  else if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA)
    why = "TLS certificate not trusted";
  else if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID)
    why = "TLS certificate is for another host name";
  else if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID)
    why = "TLS certificate expired or not yet valid";
  else if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT)
    why = "TLS certificate invalid";
  else if (flags & WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR)
    why = "TLS handshake failed";
  return core::Error(std::string("winhttp: ") + why);
}

// Shared between the calling thread and the status callback.
struct State {
  Event done{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  DWORD error = 0;   // of the last operation
  DWORD count = 0;   // bytes available or read by the last operation
  DWORD secure = 0;  // flags of a failed TLS check
  std::string body;  // request body: must live until the send has completed
  char buf[65536];
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length) {
  auto* st = reinterpret_cast<State*>(context);
  if (!st) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      SetEvent(st->done.get());
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      st->count = *static_cast<DWORD*>(info);
      SetEvent(st->done.get());
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      st->count = length;
      SetEvent(st->done.get());
      break;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:  // comes before the request error
      st->secure = *static_cast<DWORD*>(info);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      st->error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
      if (st->error == 0) st->error = ERROR_WINHTTP_INTERNAL_ERROR;
      SetEvent(st->done.get());
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      delete st;
      break;
    default:
      break;
  }
}

std::string queryString(HINTERNET rq, DWORD what) {
  DWORD size = 0;
  WinHttpQueryHeaders(rq, what, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return "";
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(rq, what, WINHTTP_HEADER_NAME_BY_INDEX, buf.data(), &size,
                           WINHTTP_NO_HEADER_INDEX))
    return "";
  return narrow(buf.data(), size / sizeof(wchar_t));
}

// One session per proxy setting ("" for none): the proxy is fixed when a session opens, and
// each session keeps its own pool of connections.
class WinHttpTransport : public HttpTransport {
 public:
  core::Result<HttpResponse> RoundTrip(const core::Context& ctx, const HttpRequest& req) override;

 private:
  HINTERNET session(const std::wstring& proxy) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(proxy);
    if (it != sessions_.end()) return it->second.get();
    Internet s(proxy.empty()
                   ? WinHttpOpen(L"quilo", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC)
                   : WinHttpOpen(L"quilo", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                 WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    if (!s) return nullptr;
    // No time limits of WinHTTP's own: the request's context decides (long polls included).
    WinHttpSetTimeouts(s.get(), 0, 0, 0, 0);
    return sessions_.emplace(proxy, std::move(s)).first->second.get();
  }

  std::mutex mu_;
  std::map<std::wstring, Internet> sessions_;
};

core::Result<HttpResponse> WinHttpTransport::RoundTrip(const core::Context& ctx,
                                                       const HttpRequest& req) {
  std::string scheme = req.URL.Scheme;
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https")
    return core::Fail(core::Errorf("unsupported protocol scheme %q", req.URL.Scheme));
  if (req.URL.Host.empty()) return core::Fail(core::Error("no Host in request URL"));
  INTERNET_PORT port = scheme == "https" ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  if (std::string p = req.URL.Port(); !p.empty()) {
    unsigned long v = 0;
    for (char c : p) v = v * 10 + static_cast<unsigned long>(c - '0');
    if (p.size() > 5 || v == 0 || v > 65535) return core::Fail(core::Errorf("invalid port %q", p));
    port = static_cast<INTERNET_PORT>(v);
  }
  auto proxy = ProxyForURL(req.URL, httpGetenv);
  if (!proxy) return core::Fail(proxy.error());
  std::wstring proxyName;
  if (*proxy) {
    std::string ps = (*proxy)->Scheme;
    std::transform(ps.begin(), ps.end(), ps.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ps != "http")
      return core::Fail(core::Errorf("proxy scheme %q is not supported", (*proxy)->Scheme));
    proxyName = wide((*proxy)->Host);
  }
  HINTERNET ses = session(proxyName);
  if (!ses) return core::Fail(winhttpError(GetLastError()));
  if (ctx.Done()) return core::Fail(ctx.Err());

  // An IPv6 literal keeps its brackets: WinHTTP writes the name as given into the Host header.
  std::string server = req.URL.Hostname();
  if (server.find(':') != std::string::npos) server = "[" + server + "]";
  Internet conn(WinHttpConnect(ses, wide(server).c_str(), port, 0));
  if (!conn) return core::Fail(winhttpError(GetLastError()));
  HINTERNET raw =
      WinHttpOpenRequest(conn.get(), wide(req.Method).c_str(), wide(req.URL.RequestURI()).c_str(),
                         nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                         WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                             (scheme == "https" ? WINHTTP_FLAG_SECURE : 0));
  if (!raw) return core::Fail(winhttpError(GetLastError()));

  auto* st = new State;
  DWORD_PTR value = reinterpret_cast<DWORD_PTR>(st);
  if (!st->done || !WinHttpSetOption(raw, WINHTTP_OPTION_CONTEXT_VALUE, &value, sizeof value) ||
      WinHttpSetStatusCallback(raw, onStatus,
                               WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS |
                                   WINHTTP_CALLBACK_FLAG_HANDLES |
                                   WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                               0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    DWORD err = GetLastError();
    WinHttpCloseHandle(raw);
    delete st;
    return core::Fail(winhttpError(err));
  }
  // From here on the callback frees st once the request handle is closed.
  Internet rq(raw);

  DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  if (!WinHttpSetOption(raw, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features) ||
      !WinHttpSetOption(raw, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy))
    return core::Fail(winhttpError(GetLastError()));
  std::wstring headers;
  for (const auto& [k, v] : req.Headers.Fields()) headers += wide(k + ": " + v + "\r\n");

  Event cancel(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!cancel) return core::Fail(winhttpError(GetLastError()));
  auto hook = ctx.OnCancel([&cancel] { SetEvent(cancel.get()); });

  // Waits for the operation just started; false when the context ended first.
  auto wait = [&]() -> bool {
    HANDLE hs[2] = {st->done.get(), cancel.get()};
    return WaitForMultipleObjects(2, hs, FALSE, INFINITE) == WAIT_OBJECT_0;
  };
  // Runs one asynchronous step (none once the context has ended); the error of a failed step
  // or of an ended context.
  auto step = [&](auto start) -> std::optional<core::Error> {
    if (ctx.Done()) return ctx.Err();
    st->error = 0;
    if (!start()) return winhttpError(GetLastError());
    if (!wait() || ctx.Done()) return ctx.Err();
    if (st->error == ERROR_WINHTTP_SECURE_FAILURE) return secureError(st->secure);
    if (st->error) return winhttpError(st->error);
    return std::nullopt;
  };

  if (req.Body) st->body = *req.Body;
  DWORD bodyLen = static_cast<DWORD>(st->body.size());
  if (auto e = step([&] {
        return WinHttpSendRequest(
            raw, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
            headers.empty() ? 0 : static_cast<DWORD>(-1L),
            bodyLen ? st->body.data() : WINHTTP_NO_REQUEST_DATA, bodyLen, bodyLen, value);
      }))
    return core::Fail(*e);
  if (auto e = step([&] { return WinHttpReceiveResponse(raw, nullptr); })) return core::Fail(*e);

  HttpResponse resp;
  DWORD code = 0, size = sizeof code;
  if (!WinHttpQueryHeaders(raw, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX))
    return core::Fail(winhttpError(GetLastError()));
  resp.StatusCode = static_cast<int>(code);
  std::string reason = queryString(raw, WINHTTP_QUERY_STATUS_TEXT);
  if (reason.empty()) reason = StatusText(resp.StatusCode);
  resp.Status = std::to_string(code) + (reason.empty() ? "" : " " + reason);
  std::string all = queryString(raw, WINHTTP_QUERY_RAW_HEADERS_CRLF);
  size_t pos = all.find("\r\n");  // the status line comes first
  while (pos != std::string::npos && pos + 2 < all.size()) {
    size_t start = pos + 2;
    pos = all.find("\r\n", start);
    std::string_view line(all.data() + start,
                          (pos == std::string::npos ? all.size() : pos) - start);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    resp.Headers.Add(line.substr(0, colon), std::string(v));
  }

  if (req.Method != "HEAD") {
    resp.Sunk = req.Sink && req.Sink->Accept(resp);
    size_t received = 0;
    for (;;) {
      if (auto e = step([&] { return WinHttpQueryDataAvailable(raw, nullptr); }))
        return core::Fail(*e);
      if (st->count == 0) break;
      if (received >= req.MaxBody) {
        resp.Truncated = true;
        break;
      }
      DWORD want =
          static_cast<DWORD>(std::min<size_t>({st->count, req.MaxBody - received, sizeof st->buf}));
      if (auto e = step([&] { return WinHttpReadData(raw, st->buf, want, nullptr); }))
        return core::Fail(*e);
      if (st->count == 0) break;
      received += st->count;
      if (!resp.Sunk) {
        resp.Body.append(st->buf, st->count);
      } else if (auto w = req.Sink->Write(std::string_view(st->buf, st->count)); !w) {
        return core::Fail(w.error());
      }
    }
  }
  resp.URL = req.URL;
  return resp;
}

}  // namespace

std::shared_ptr<HttpTransport> newDefaultTransport() {
  return std::make_shared<WinHttpTransport>();
}

std::optional<std::string> httpGetenv(const std::string& name) {
  std::wstring n = wide(name);
  SetLastError(0);
  DWORD len = GetEnvironmentVariableW(n.c_str(), nullptr, 0);
  if (len == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring buf(len, L'\0');
  len = GetEnvironmentVariableW(n.c_str(), buf.data(), len);
  return narrow(buf.data(), len);
}

}  // namespace quilo::platform
