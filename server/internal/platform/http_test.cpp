#include "platform/http.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "platform/http_testserver.h"
#include "testing/testing.h"

namespace quilo::platform {
namespace {

using namespace std::chrono_literals;

HttpRequest request(std::string_view method, const std::string& url,
                    std::optional<std::string> body = std::nullopt) {
  auto r = NewRequest(method, url, std::move(body));
  EXPECT_TRUE(r) << url;
  return *r;
}

// No proxy settings of the machine running the tests may leak into them.
class HttpTest : public ::testing::Test {
 protected:
  testing::ScopedEnv e1{"HTTP_PROXY", std::nullopt}, e2{"http_proxy", std::nullopt},
      e3{"HTTPS_PROXY", std::nullopt}, e4{"https_proxy", std::nullopt},
      e5{"NO_PROXY", std::nullopt}, e6{"no_proxy", std::nullopt};
};

TEST_F(HttpTest, TransportSendsAndReceivesOneExchange) {
  TestServer srv([](const TestRequest& r) {
    if (r.Method == "DELETE") return TestResponse(204);
    return TestResponse(404, "{\"error\":\"x\"}")
        .WithHeader("Content-Type", "application/json")
        .WithHeader("X-Multi", "a")
        .WithHeader("X-Multi", "b");
  });
  auto t = DefaultTransport();
  auto ctx = core::Context::Background();

  HttpRequest post = request("POST", srv.URL() + "/v1/pairings?x=1", "{\"a\":1}");
  post.Headers.Set("Content-Type", "application/json");
  post.Headers.Set("Authorization", "Bearer tok");
  auto r = t->RoundTrip(ctx, post);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->StatusCode, 404);
  EXPECT_EQ(r->Status, "404 Not Found");
  EXPECT_EQ(r->Headers.Get("content-type"), "application/json");
  EXPECT_EQ(r->Headers.Values("X-Multi"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->Body, "{\"error\":\"x\"}");
  EXPECT_FALSE(r->Truncated);

  auto del = t->RoundTrip(ctx, request("DELETE", srv.URL() + "/v1/links/L1"));
  ASSERT_TRUE(del) << del.error().Message();
  EXPECT_EQ(del->StatusCode, 204);
  EXPECT_EQ(del->Body, "");

  auto got = srv.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Method, "POST");
  EXPECT_EQ(got[0].Target, "/v1/pairings?x=1");
  EXPECT_EQ(got[0].Body, "{\"a\":1}");
  EXPECT_EQ(got[0].Headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Headers.Get("Authorization"), "Bearer tok");
  EXPECT_EQ(got[1].Method, "DELETE");
  EXPECT_EQ(got[1].Path, "/v1/links/L1");
  EXPECT_FALSE(got[1].Headers.Has("Authorization"));
  EXPECT_FALSE(got[1].Headers.Has("Content-Type"));
}

// An IPv6 literal reaches the server, which sees the host in brackets ("::1:PORT" would be
// a malformed Host header).
TEST_F(HttpTest, TransportReachesAnIPv6Literal) {
  TestServer srv([](const TestRequest&) { return TestResponse(200, "v6"); }, true);
  if (srv.Port() == 0) GTEST_SKIP() << "no IPv6 loopback on this machine";
  auto r =
      DefaultTransport()->RoundTrip(core::Context::Background(), request("GET", srv.URL() + "/x"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Body, "v6");
  ASSERT_EQ(srv.Requests().size(), 1u);
  EXPECT_EQ(srv.Requests()[0].Headers.Get("Host"), "[::1]:" + std::to_string(srv.Port()));
}

TEST_F(HttpTest, TransportReadsAtMostMaxBody) {
  TestServer srv([](const TestRequest& r) {
    return TestResponse(200, std::string(r.Path == "/big" ? 200000 : 4096, 'x'));
  });
  struct Case {
    const char* path;
    size_t limit, want;
    bool truncated;
  } cases[] = {{"/big", 65536, 65536, true}, {"/small", 4096, 4096, false}, {"/big", 10, 10, true}};
  for (const auto& c : cases) {
    HttpRequest req = request("GET", srv.URL() + c.path);
    req.MaxBody = c.limit;
    auto r = DefaultTransport()->RoundTrip(core::Context::Background(), req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Body.size(), c.want) << c.path << " " << c.limit;
    EXPECT_EQ(r->Truncated, c.truncated) << c.path << " " << c.limit;
  }
}

// Collects what the transport hands over; refuses a piece after `failAfter` bytes.
struct CollectSink : BodySink {
  std::vector<int> heads;
  std::string body;
  size_t failAfter = SIZE_MAX;
  bool Accept(const HttpResponse& head) override {
    heads.push_back(head.StatusCode);
    return head.StatusCode == 200;
  }
  core::Result<> Write(std::string_view data) override {
    if (body.size() + data.size() > failAfter) return core::Fail("disk full");
    body.append(data);
    return {};
  }
};

TEST_F(HttpTest, SinkTakesTheBodyOfAcceptedAnswersOnly) {
  TestServer srv([](const TestRequest& r) {
    if (r.Path == "/missing") return TestResponse(404, "{\"error\":\"x\"}");
    return TestResponse(200, std::string(300000, 'p'));
  });
  struct Case {
    const char* path;
    size_t limit, failAfter;
    bool ok;
    size_t sunk, kept;
    bool truncated;
  } cases[] = {
      {"/pkg", 1 << 20, SIZE_MAX, true, 300000, 0, false},
      {"/pkg", 1000, SIZE_MAX, true, 1000, 0, true},  // cut at the limit
      {"/missing", 1 << 20, SIZE_MAX, true, 0, 13, false},
      {"/pkg", 1 << 20, 100000, false, 0, 0, false},  // the sink's error ends the request
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<CollectSink>();
    sink->failAfter = c.failAfter;
    HttpRequest req = request("GET", srv.URL() + c.path);
    req.MaxBody = c.limit;
    req.Sink = sink;
    auto r = DefaultTransport()->RoundTrip(core::Context::Background(), req);
    ASSERT_EQ(r.has_value(), c.ok) << c.path << (r ? "" : r.error().Message());
    EXPECT_EQ(sink->heads.size(), 1u);
    if (!c.ok) {
      EXPECT_EQ(r.error().Message(), "disk full");
      continue;
    }
    EXPECT_EQ(sink->body.size(), c.sunk) << c.path << " " << c.limit;
    EXPECT_EQ(r->Body.size(), c.kept);
    EXPECT_EQ(r->Sunk, c.sunk > 0);
    EXPECT_EQ(r->Truncated, c.truncated);
  }
}

TEST_F(HttpTest, TransportDoesNotFollowRedirects) {
  TestServer srv(
      [](const TestRequest&) { return TestResponse(302).WithHeader("Location", "/elsewhere"); });
  auto r = DefaultTransport()->RoundTrip(core::Context::Background(), request("GET", srv.URL()));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->StatusCode, 302);
  EXPECT_EQ(r->Headers.Get("Location"), "/elsewhere");
  EXPECT_EQ(srv.Requests().size(), 1u);
}

// A 25-second long poll ends as soon as its context does: by cancellation and by deadline.
TEST_F(HttpTest, ContextEndsALongPollAtOnce) {
  TestServer srv([](const TestRequest&) { return TestResponse().After(25s); });
  auto t = DefaultTransport();

  auto ctx = core::Context::Background().WithCancel();
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  auto start = core::Clock::now();
  auto r = t->RoundTrip(ctx, request("GET", srv.URL() + "/v1/requests/R?wait=25"));
  auto took = core::Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), core::ErrCanceled)) << r.error().Message();
  EXPECT_LT(took, 5s);  // far below the server's 25 seconds

  auto deadline = core::Context::Background().WithTimeout(200ms);
  start = core::Clock::now();
  r = t->RoundTrip(deadline, request("GET", srv.URL() + "/v1/pairings/P?wait=25"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), core::ErrDeadlineExceeded)) << r.error().Message();
  EXPECT_LT(core::Clock::now() - start, 5s);

  // An ended context sends nothing.
  auto before = srv.Requests().size();
  r = t->RoundTrip(ctx, request("GET", srv.URL() + "/late"));
  ASSERT_FALSE(r);
  EXPECT_EQ(srv.Requests().size(), before);
}

TEST_F(HttpTest, ProxyFromEnvironmentButNeverForLoopback) {
  TestServer origin([](const TestRequest&) { return TestResponse(200, "origin"); });
  TestServer proxy([](const TestRequest&) { return TestResponse(200, "proxy"); });
  testing::ScopedEnv env("http_proxy", "127.0.0.1:" + std::to_string(proxy.Port()));
  auto t = DefaultTransport();
  auto ctx = core::Context::Background();

  auto viaProxy = t->RoundTrip(ctx, request("GET", "http://relay.example.com/v1/x"));
  ASSERT_TRUE(viaProxy) << viaProxy.error().Message();
  EXPECT_EQ(viaProxy->Body, "proxy");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  auto target = core::ParseURL(proxy.Requests()[0].Target);  // absolute form, port optional
  ASSERT_TRUE(target);
  EXPECT_EQ(target->Hostname(), "relay.example.com");
  EXPECT_EQ(target->RequestURI(), "/v1/x");

  auto direct = t->RoundTrip(ctx, request("GET", origin.URL() + "/v1/y"));
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_EQ(direct->Body, "origin");
  EXPECT_EQ(proxy.Requests().size(), 1u);

  // ProxyForURL alone decides, not the OS stack's own reading of NO_PROXY: ".example.com"
  // names subdomains only, so example.com itself still goes through the proxy.
  testing::ScopedEnv noProxy("no_proxy", ".example.com");
  auto parent = t->RoundTrip(ctx, request("GET", "http://example.com/v1/z"));
  ASSERT_TRUE(parent) << parent.error().Message();
  EXPECT_EQ(parent->Body, "proxy");
  EXPECT_EQ(proxy.Requests().size(), 2u);
}

TEST(ProxyForURL, EnvironmentRules) {
  struct Case {
    const char* url;
    std::map<std::string, std::string> env;
    const char* want;  // proxy URL, "" for none
  } cases[] = {
      {"https://relay.example.com/", {{"HTTPS_PROXY", "http://p:3128"}}, "http://p:3128"},
      {"https://relay.example.com/", {{"https_proxy", "p:3128"}}, "http://p:3128"},
      {"https://relay.example.com/",
       {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}},
       "http://upper:1"},
      {"http://relay.example.com/", {{"HTTP_PROXY", "http://p:1"}}, "http://p:1"},
      {"http://relay.example.com/", {{"HTTPS_PROXY", "http://p:1"}}, ""},
      {"https://relay.example.com/", {{"HTTP_PROXY", "http://p:1"}}, ""},
      {"https://relay.example.com/", {{"HTTPS_PROXY", "socks5://p:1080"}}, "socks5://p:1080"},
      {"http://localhost:8080/", {{"HTTP_PROXY", "http://p:1"}}, ""},
      {"http://LOCALHOST/", {{"HTTP_PROXY", "http://p:1"}}, ""},
      {"http://127.3.4.5/", {{"HTTP_PROXY", "http://p:1"}}, ""},
      {"http://[::1]:9/", {{"HTTP_PROXY", "http://p:1"}}, ""},
      {"http://x.localhost/", {{"HTTP_PROXY", "http://p:1"}}, "http://p:1"},
      {"https://relay.example.com/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, ""},
      {"https://relay.example.com/",
       {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "other.org, example.com"}},
       ""},
      {"https://example.com/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, ""},
      {"https://example.com/",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}},
       "http://p:1"},
      {"https://a.example.com/",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*.example.com"}},
       ""},
      {"https://badexample.com/",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}},
       "http://p:1"},
      {"https://example.com:8443/",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:443"}},
       "http://p:1"},
      {"https://example.com/",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:443"}},
       ""},
      {"https://10.1.2.3/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, ""},
      {"https://10.1.2.3/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.1.2.3"}}, ""},
      {"https://11.1.2.3/",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "http://p:1"},
  };
  for (const auto& c : cases) {
    auto u = core::ParseURL(c.url);
    ASSERT_TRUE(u);
    auto env = [&](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto p = ProxyForURL(*u, env);
    ASSERT_TRUE(p) << c.url << ": " << p.error().Message();
    EXPECT_EQ(*p ? (*p)->String() : "", c.want) << c.url;
  }
  auto bad = ProxyForURL(*core::ParseURL("https://a.example/"),
                         [](const std::string& n) -> std::optional<std::string> {
                           if (n == "HTTPS_PROXY") return "http://[bad";
                           return std::nullopt;
                         });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "invalid proxy address \"http://[bad\": parse \"http://[bad\": missing ']' in host");
}

// Redirects: which method and body each status repeats, and who gets Authorization.
TEST_F(HttpTest, ClientFollowsRedirects) {
  int port = 0;
  TestServer srv([&port](const TestRequest& r) {
    TestResponse resp;
    if (r.Path.starts_with("/r/")) {
      resp.Status = std::stoi(r.Path.substr(3));
      resp.Headers.Add("Location", "/target");
    } else if (r.Path == "/other-host") {
      resp.Status = 307;
      resp.Headers.Add("Location", "http://localhost:" + std::to_string(port) + "/target");
    } else {
      resp.Body = "done";
    }
    return resp;
  });
  port = srv.Port();
  HttpClient client(DefaultTransport());
  auto ctx = core::Context::Background();
  struct Case {
    const char* path;
    const char* method;
    const char* wantMethod;
    bool wantBody, wantAuth;
  } cases[] = {
      {"/r/301", "POST", "GET", false, true},       {"/r/302", "POST", "GET", false, true},
      {"/r/303", "PUT", "GET", false, true},        {"/r/303", "HEAD", "HEAD", false, true},
      {"/r/307", "POST", "POST", true, true},       {"/r/308", "DELETE", "DELETE", true, true},
      {"/other-host", "POST", "POST", true, false},
  };
  for (const auto& c : cases) {
    size_t before = srv.Requests().size();
    HttpRequest req = request(c.method, srv.URL() + c.path, "{\"k\":1}");
    req.Headers.Set("Authorization", "Bearer secret");
    req.Headers.Set("Content-Type", "application/json");
    auto r = client.Do(ctx, req);
    ASSERT_TRUE(r) << c.path << ": " << r.error().Message();
    EXPECT_EQ(r->StatusCode, 200) << c.path;
    EXPECT_EQ(r->URL.Path, "/target") << c.path;
    auto got = srv.Requests();
    ASSERT_EQ(got.size(), before + 2) << c.path;
    const TestRequest& second = got.back();
    EXPECT_EQ(second.Method, c.wantMethod) << c.path << " " << c.method;
    EXPECT_EQ(second.Body, c.wantBody ? "{\"k\":1}" : "") << c.path << " " << c.method;
    EXPECT_EQ(second.Headers.Has("Content-Type"), c.wantBody) << c.path << " " << c.method;
    EXPECT_EQ(second.Headers.Get("Authorization"), c.wantAuth ? "Bearer secret" : "") << c.path;
  }
}

TEST_F(HttpTest, ClientStopsAfterTenRedirectsAndNamesMethodAndURL) {
  TestServer srv([](const TestRequest& r) {
    return TestResponse(302).WithHeader("Location",
                                        std::to_string(std::stoi(r.Path.substr(1)) + 1));
  });
  HttpClient client(DefaultTransport());
  auto r = client.Do(core::Context::Background(), request("GET", srv.URL() + "/0"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Get \"" + srv.URL() + "/11\": stopped after 10 redirects");
  EXPECT_EQ(srv.Requests().size(), 11u);

  // A refused connection: the transport's reason after method and URL.
  r = client.Do(core::Context::Background(), request("POST", "http://127.0.0.1:1/x", "{}"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("Post \"http://127.0.0.1:1/x\": "))
      << r.error().Message();

  // A POST that a 302 turned into a GET is still named by the caller's method, with the URL
  // of the hop that failed.
  TestServer hop([](const TestRequest&) {
    return TestResponse(302).WithHeader("Location", "http://127.0.0.1:1/y");
  });
  r = client.Do(core::Context::Background(), request("POST", hop.URL() + "/x", "{}"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("Post \"http://127.0.0.1:1/y\": "))
      << r.error().Message();
}

TEST_F(HttpTest, HeaderValueWithLineBreakIsRefusedBeforeSending) {
  TestServer srv([](const TestRequest&) { return TestResponse(200); });
  HttpClient client(DefaultTransport());
  HttpRequest req = request("GET", srv.URL() + "/x");
  req.Headers.Set("Authorization", "Bearer t\r\nX-Injected: 1");
  auto r = client.Do(core::Context::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "Get \"" + srv.URL() + "/x\": invalid header field value for \"Authorization\"");
  EXPECT_TRUE(srv.Requests().empty());
}

TEST_F(HttpTest, ClientTimeoutCoversTheWholeRequest) {
  TestServer srv([](const TestRequest& r) {
    if (r.Path == "/hop") return TestResponse(307).WithHeader("Location", "/slow").After(150ms);
    return TestResponse().After(25s);
  });
  // Room for the first exchange on a loaded machine: under Wine it once took over 400 ms.
  HttpClient client(DefaultTransport(), 1500ms);
  auto r = client.Do(core::Context::Background(), request("GET", srv.URL() + "/hop"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), core::ErrDeadlineExceeded));
  EXPECT_EQ(r.error().Message(),
            "Get \"" + srv.URL() + "/slow\": context deadline exceeded (client timeout 1.5s)");
  EXPECT_EQ(srv.Requests().size(), 2u);
}

}  // namespace
}  // namespace quilo::platform
