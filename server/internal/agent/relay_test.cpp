// Relay client against an in-process loopback HTTP server (runs on Linux and under Wine).
#include "agent/relay.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/portal.h"
#include "platform/http_testserver.h"
#include "protocol/transport.h"
#include "testing/testing.h"

namespace quilo::agent {
namespace {

using namespace std::chrono_literals;
using platform::TestRequest;
using platform::TestResponse;
using platform::TestServer;

TestResponse json(int status, std::string body) {
  return TestResponse(status, std::move(body)).WithHeader("Content-Type", "application/json");
}

// A relay that answers every endpoint with a fixed record.
TestResponse fixedRelay(const TestRequest& r) {
  if (r.Method == "POST" && r.Path.ends_with("/v1/pairings"))
    return json(
        200, R"({"pairing_id":"P1","code":"ABCDEFGH","poll_token":"pt","expires_at":1700000300})");
  if (r.Method == "GET" && r.Path.ends_with("/v1/pairings/P1"))
    return json(
        200,
        R"({"status":"completed","link_id":"L1","link_token":"L1.tok","public_key":"pk","device_name":"Pixel","Offline_Key":"ok","confirm":"c","extra":1})");
  if (r.Method == "POST" && r.Path.ends_with("/v1/requests"))
    return json(200, R"({"request_id":"R1","expires_at":1700000060})");
  if (r.Method == "GET" && r.Path.ends_with("/v1/requests/R1"))
    return json(200, R"({"status":"approved","signature":"c2ln"})");
  if (r.Method == "DELETE" && r.Path.ends_with("/v1/links/L1")) return json(200, "{}");
  return json(404, R"({"error":"not found"})");
}

TEST(Relay, EndpointsRecordsAndHeaders) {
  TestServer srv(fixedRelay);
  Client c = NewClient(srv.URL() + "/base///");
  EXPECT_EQ(c.BaseURL, srv.URL() + "/base");
  EXPECT_EQ(c.HTTP.Timeout(), std::chrono::seconds(35));
  auto ctx = core::Context::Background();

  auto pairing = c.CreatePairing(ctx, "", "alice@PC1");
  ASSERT_TRUE(pairing) << pairing.error().Message();
  EXPECT_EQ(pairing->PairingID, "P1");
  EXPECT_EQ(pairing->Code, "ABCDEFGH");
  EXPECT_EQ(pairing->PollToken, "pt");
  EXPECT_EQ(pairing->ExpiresAt, 1700000300);

  auto status = c.PairingStatus(ctx, "P1", "pt");
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->Status, "completed");
  EXPECT_EQ(status->LinkToken, "L1.tok");
  EXPECT_EQ(status->OfflineKey, "ok");  // keys match without regard to letter case
  EXPECT_EQ(status->Confirm, "c");

  CreateLoginRequest login;
  login.User = "alice";
  login.Host = "PC1";
  login.RemoteAddr = "console";
  login.Service = "windows";
  login.Nonce = "n";
  login.TTLSeconds = 60;
  auto created = c.CreateLogin(ctx, "L1.tok", login);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->RequestID, "R1");
  login.NumberMatch = true;
  ASSERT_TRUE(c.CreateLogin(ctx, "L1.tok", login));

  auto answer = c.LoginStatus(ctx, "L1.tok", "R1");
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->Status, "approved");
  EXPECT_EQ(answer->Signature, "c2ln");

  ASSERT_TRUE(c.DeleteLink(ctx, "L1", "L1.tok"));
  ASSERT_TRUE(c.CreatePairing(ctx, "relay-secret", "bob@PC1"));

  struct Want {
    const char *method, *target, *auth, *body;
  } want[] = {
      {"POST", "/base/v1/pairings", "", R"({"server_name":"alice@PC1"})"},
      {"GET", "/base/v1/pairings/P1?wait=25", "Bearer pt", ""},
      {"POST", "/base/v1/requests", "Bearer L1.tok",
       R"({"user":"alice","host":"PC1","remote_addr":"console","service":"windows","nonce":"n","ttl_seconds":60})"},
      {"POST", "/base/v1/requests", "Bearer L1.tok",
       R"({"user":"alice","host":"PC1","remote_addr":"console","service":"windows","nonce":"n","ttl_seconds":60,"number_match":true})"},
      {"GET", "/base/v1/requests/R1?wait=25", "Bearer L1.tok", ""},
      {"DELETE", "/base/v1/links/L1", "Bearer L1.tok", ""},
      {"POST", "/base/v1/pairings", "Bearer relay-secret", R"({"server_name":"bob@PC1"})"},
  };
  auto got = srv.Requests();
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Method, want[i].method) << i;
    EXPECT_EQ(got[i].Target, want[i].target) << i;
    EXPECT_EQ(got[i].Headers.Has("Authorization"), *want[i].auth != 0) << i;
    EXPECT_EQ(got[i].Headers.Get("Authorization"), want[i].auth) << i;
    EXPECT_EQ(got[i].Body, want[i].body) << i;
    EXPECT_EQ(got[i].Headers.Get("Content-Type"), *want[i].body ? "application/json" : "") << i;
  }
}

TEST(Relay, ErrorAnswers) {
  std::string longError = "{\"pad\":\"" + std::string(5000, 'x') + "\",\"error\":\"late\"}";
  TestServer srv([&](const TestRequest& r) {
    if (r.Path.ends_with("/404")) return json(404, R"({"error":"not found"})");
    if (r.Path.ends_with("/403")) return json(403, R"({"error":"нет доступа"})");
    if (r.Path.ends_with("/429")) return json(429, R"({"error":"slow down"})");
    if (r.Path.ends_with("/500")) return json(500, R"({"error":"boom"})");
    if (r.Path.ends_with("/502"))
      return TestResponse(502, "<html><body><h1>502 Bad Gateway</h1></body></html>")
          .WithHeader("Content-Type", "text/html");
    if (r.Path.ends_with("/long")) return json(400, longError);
    return TestResponse(304);
  });
  Client c = NewClient(srv.URL());
  struct Case {
    const char* id;
    int status;
    const char* text;
    bool refused;
  } cases[] = {
      {"404", 404, "relay: 404 not found", true},
      {"403", 403, "relay: 403 нет доступа", true},
      {"429", 429, "relay: 429 slow down", false},
      {"500", 500, "relay: 500 boom", false},
      {"502", 502, "relay: 502 ", false},
      {"long", 400, "relay: 400 ", true},  // the error text lies past the first 4096 bytes
      {"304", 304, "relay: 304 ", true},
  };
  for (const auto& cs : cases) {
    auto r = c.LoginStatus(core::Context::Background(), "tok", cs.id);
    ASSERT_FALSE(r) << cs.id;
    EXPECT_EQ(r.error().Message(), cs.text) << cs.id;
    const HTTPError* h = core::As<HTTPError>(r.error());
    ASSERT_NE(h, nullptr) << cs.id;
    EXPECT_EQ(h->Status, cs.status);
    EXPECT_EQ(relayRefused(r.error()), cs.refused) << cs.id;
    EXPECT_EQ(relayRefused(core::Errorf("Pixel: %w", r.error())), cs.refused) << cs.id;
  }
  // Transport failures are never a refusal.
  auto down = NewClient("http://127.0.0.1:1").CreateLogin(core::Context::Background(), "t", {});
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Message().starts_with("Post \"http://127.0.0.1:1/v1/requests\": "))
      << down.error().Message();
  EXPECT_FALSE(relayRefused(down.error()));
}

// An insecure or malformed relay_url fails on the call, before anything is sent: a proxy
// variable would route a request to relay.example.com to the catching server.
TEST(Relay, InsecureRelayURLSendsNothing) {
  platform::TestServer catcher([](const TestRequest&) { return TestResponse(); });
  testing::ScopedEnv proxy("http_proxy", catcher.URL()), upper("HTTP_PROXY", std::nullopt);
  testing::ScopedEnv np1("NO_PROXY", std::nullopt), np2("no_proxy", std::nullopt);
  const std::string hint =
      " — укажите https:// в конфиге quilo (relay_url) или подключите сервер заново: quilo join "
      "https://портал";
  struct Case {
    const char *url, *text;
  } cases[] = {
      {"http://relay.example.com/",
       "relay_url \"http://relay.example.com\": нужен https:// — открытый http разрешён только "
       "для localhost"},
      {"relay", "relay_url \"relay\": нужен адрес вида https://relay.example.com"},
      {"ftp://relay.example.com",
       "relay_url \"ftp://relay.example.com\": неизвестная схема "
       "\"ftp\" — нужен https://"},
  };
  for (const auto& cs : cases) {
    auto r = NewClient(cs.url).CreatePairing(core::Context::Background(), "", "alice@PC1");
    ASSERT_FALSE(r) << cs.url;
    EXPECT_EQ(r.error().Message(), cs.text + hint);
  }
  auto r = NewClient("http://relay.example.com").DeleteLink(core::Context::Background(), "L", "t");
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), protocol::ErrInsecureHTTP));
  EXPECT_EQ(catcher.Requests().size(), 0u);
}

TEST(Relay, OversizedBodyIsCutAndFailsToDecode) {
  TestServer srv([](const TestRequest& r) {
    if (r.Path.ends_with("/fits")) {  // a record padded with blanks to exactly 65536 bytes
      std::string rec = R"({"status":"pending"})";
      return json(200, rec + std::string(65536 - rec.size(), ' '));
    }
    return json(200, R"({"status":"approved","signature":")" + std::string(70000, 'A') + "\"}");
  });
  Client c = NewClient(srv.URL());
  auto fits = c.LoginStatus(core::Context::Background(), "t", "fits");
  ASSERT_TRUE(fits) << fits.error().Message();
  EXPECT_EQ(fits->Status, "pending");

  // Cut inside the signature: the decoder meets the end of the text too early.
  auto cut = c.LoginStatus(core::Context::Background(), "t", "big");
  ASSERT_FALSE(cut);
  EXPECT_EQ(core::As<HTTPError>(cut.error()), nullptr);
  EXPECT_FALSE(cut.error().Message().empty());
}

// An answer is its first JSON value: what a peer sends after it is not read (files, by
// contrast, must hold one value and nothing else).
TEST(Relay, AnswersAreTheirFirstValue) {
  TestServer srv([](const TestRequest& r) {
    if (r.Path.ends_with("/gone")) return json(410, "{\"error\":\"gone\"}\n{\"error\":\"x\"}");
    return json(200, R"({"status":"approved","signature":"c2ln"} {"x":1})");
  });
  Client c = NewClient(srv.URL());
  auto ok = c.LoginStatus(core::Context::Background(), "t", "R1");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Status, "approved");
  EXPECT_EQ(ok->Signature, "c2ln");
  auto gone = c.LoginStatus(core::Context::Background(), "t", "gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "relay: 410 gone");

  TestServer portal(
      [](const TestRequest&) { return json(200, R"({"server_id":"S1"} trailing text)"); });
  JoinRequest req;
  JoinResponse resp;
  auto joined = newPortalHTTP(portal.URL())
                    .do_(core::Context::Background(), "POST", "/v1/agent/join", "", &req, &resp);
  ASSERT_TRUE(joined) << joined.error().Message();
  EXPECT_EQ(resp.ServerID, "S1");
}

TEST(Relay, CancelEndsALongPoll) {
  TestServer srv(
      [](const TestRequest&) { return json(200, R"({"status":"pending"})").After(25s); });
  Client c = NewClient(srv.URL());
  auto ctx = core::Context::Background().WithCancel();
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  auto start = core::Clock::now();
  auto r = c.LoginStatus(ctx, "t", "R1");
  ASSERT_FALSE(r);
  EXPECT_LT(core::Clock::now() - start, 5s);  // the relay would have held it for 25 seconds
  EXPECT_EQ(r.error().Message(),
            "Get \"" + srv.URL() + "/v1/requests/R1?wait=25\": context canceled");
  EXPECT_TRUE(core::Is(r.error(), core::ErrCanceled));
  EXPECT_FALSE(relayRefused(r.error()));
}

}  // namespace
}  // namespace quilo::agent
