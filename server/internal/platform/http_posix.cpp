// The libcurl transport. Each request runs in a multi handle so that a context's cancel hook
// can wake the wait at once (curl_multi_wakeup). Idle multi handles, each with its own cache
// of open connections, wait in a pool for the next request: a multi handle serves one thread
// at a time, because libcurl's shared connection cache is not safe across threads. One share
// handle keeps the DNS and TLS session caches.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "core/strings.h"
#include "platform/http_os.h"

namespace quilo::platform {

namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ShareDeleter {
  void operator()(CURLSH* h) const { curl_share_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Share = std::unique_ptr<CURLSH, ShareDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks collect while one transfer runs.
struct Transfer {
  HttpResponse resp;
  size_t maxBody = 0;
  BodySink* sink = nullptr;
  bool bodyStarted = false;            // the first piece of the final response's body came
  size_t sunk = 0;                     // bytes given to the sink
  std::optional<core::Error> sinkErr;  // the sink's refusal of a piece
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: interim (100) and proxy (CONNECT) responses come before the last.
    t->resp.Headers = Header();
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    int code = 0;
    size_t i = 0;
    for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i)
      code = code * 10 + (rest[i] - '0');
    std::string_view reason = i < rest.size() ? rest.substr(i + 1) : "";
    t->resp.StatusCode = code;
    if (reason.empty()) reason = StatusText(code);
    t->resp.Status = std::to_string(code) + (reason.empty() ? "" : " " + std::string(reason));
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->resp.Headers.Add(line.substr(0, colon), std::string(value));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->bodyStarted) {
    t->bodyStarted = true;
    t->resp.Sunk = t->sink && t->sink->Accept(t->resp);
  }
  if (t->resp.Sunk) {
    size_t take = std::min(len, t->maxBody - t->sunk);
    if (take > 0) {
      if (auto r = t->sink->Write(std::string_view(data, take)); !r) {
        t->sinkErr = r.error();
        return 0;
      }
      t->sunk += take;
    }
    if (take < len) {
      t->resp.Truncated = true;
      return 0;
    }
    return len;
  }
  size_t room = t->maxBody - t->resp.Body.size();
  if (len > room) {
    t->resp.Body.append(data, room);
    t->resp.Truncated = true;
    return 0;  // enough read: a short count stops the transfer here
  }
  t->resp.Body.append(data, len);
  return len;
}

class CurlTransport : public HttpTransport {
 public:
  CurlTransport() {
    globalInit();
    share_.reset(curl_share_init());
    if (share_) {
      curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &CurlTransport::lock);
      curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &CurlTransport::unlock);
      curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  core::Result<HttpResponse> RoundTrip(const core::Context& ctx, const HttpRequest& req) override;

 private:
  static constexpr size_t kIdleMulti = 8;

  Multi acquire() {
    {
      std::lock_guard lock(poolMu_);
      if (!idle_.empty()) {
        Multi m = std::move(idle_.back());
        idle_.pop_back();
        return m;
      }
    }
    return Multi(curl_multi_init());
  }
  void release(Multi m) {
    std::lock_guard lock(poolMu_);
    if (idle_.size() < kIdleMulti) idle_.push_back(std::move(m));
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlTransport*>(user)->locks_[data % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlTransport*>(user)->locks_[data % kLocks].unlock();
  }

  static constexpr int kLocks = CURL_LOCK_DATA_LAST;
  std::mutex locks_[kLocks];
  Share share_;
  std::mutex poolMu_;
  std::vector<Multi> idle_;
};

core::Result<HttpResponse> CurlTransport::RoundTrip(const core::Context& ctx,
                                                    const HttpRequest& req) {
  std::string scheme = req.URL.Scheme;
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https")
    return core::Fail(core::Errorf("unsupported protocol scheme %q", req.URL.Scheme));
  if (req.URL.Host.empty()) return core::Fail(core::Error("no Host in request URL"));
  auto proxy = ProxyForURL(req.URL, httpGetenv);
  if (!proxy) return core::Fail(proxy.error());
  if (ctx.Done()) return core::Fail(ctx.Err());

  Easy easy(curl_easy_init());
  Multi multi = acquire();
  if (!easy || !multi) return core::Fail(core::Error("curl: out of memory"));
  CURL* h = easy.get();

  Transfer t;
  t.maxBody = req.MaxBody;
  t.sink = req.Sink.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string url = scheme + "://" + req.URL.Host + req.URL.RequestURI();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (share_) curl_easy_setopt(h, CURLOPT_SHARE, share_.get());
  // ProxyForURL alone decides: an empty proxy keeps libcurl from reading the proxy variables,
  // an empty exclusion list from applying its own reading of NO_PROXY on top of ours.
  const std::string proxyURL = *proxy ? (*proxy)->String() : std::string();
  curl_easy_setopt(h, CURLOPT_PROXY, proxyURL.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  // An http proxy written without port listens on 80, as WinHTTP assumes (libcurl: 1080).
  if (*proxy && (*proxy)->Port().empty() && core::ASCIILower((*proxy)->Scheme) == "http")
    curl_easy_setopt(h, CURLOPT_PROXYPORT, 80L);
  if (req.Method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.Body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body->size()));
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  } else if (req.Method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }

  curl_slist* raw = nullptr;
  for (const auto& [k, v] : req.Headers.Fields())
    raw = curl_slist_append(raw, (k + ": " + v).c_str());
  // No headers of curl's own beyond what HTTP needs.
  if (!req.Headers.Has("Content-Type")) raw = curl_slist_append(raw, "Content-Type:");
  if (!req.Headers.Has("Accept")) raw = curl_slist_append(raw, "Accept:");
  raw = curl_slist_append(raw, "Expect:");
  Slist headers(raw);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK)
    return core::Fail(core::Error("curl: cannot start the request"));

  std::atomic<bool> stop{false};
  CURLcode result = CURLE_OK;
  {
    auto hook = ctx.OnCancel([&] {
      stop = true;
      curl_multi_wakeup(multi.get());
    });
    int running = 1;
    bool finished = false;
    while (!stop) {
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
      if (!running) break;
      curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi.get(), &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == h) {
        result = m->data.result;
        finished = true;
      }
    }
    // A transfer that did not finish (the multi handle failed) must not pass for a response.
    if (!finished && result == CURLE_OK) result = CURLE_RECV_ERROR;
    if (stop) result = CURLE_ABORTED_BY_CALLBACK;
  }
  curl_multi_remove_handle(multi.get(), h);
  easy.reset();  // done with the multi handle before another thread may take it
  release(std::move(multi));

  if (ctx.Done()) return core::Fail(ctx.Err());
  if (t.sinkErr) return core::Fail(*t.sinkErr);
  if (result == CURLE_WRITE_ERROR && t.resp.Truncated) result = CURLE_OK;
  if (result != CURLE_OK) {
    std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(result);
    return core::Fail(core::Error(msg));
  }
  if (t.resp.StatusCode == 0) return core::Fail(core::Error("malformed HTTP response"));
  t.resp.URL = req.URL;
  return std::move(t.resp);
}

}  // namespace

std::shared_ptr<HttpTransport> newDefaultTransport() { return std::make_shared<CurlTransport>(); }

std::optional<std::string> httpGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace quilo::platform
