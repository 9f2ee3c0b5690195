#include "core/url.h"

#include <gtest/gtest.h>

namespace quilo::core {
namespace {

TEST(URL, Parse) {
  struct Case {
    const char* raw;
    const char *scheme, *user, *password, *host, *hostname, *port, *path, *query;
  } cases[] = {
      {"https://relay.example.com:8443/base/v1?wait=25#frag", "https", nullptr, nullptr,
       "relay.example.com:8443", "relay.example.com", "8443", "/base/v1", "wait=25"},
      {"HTTP://[::1]:9000", "HTTP", nullptr, nullptr, "[::1]:9000", "::1", "9000", "", ""},
      {"http://[fe80::1%25eth0]/x", "http", nullptr, nullptr, "[fe80::1%25eth0]", "fe80::1%25eth0",
       "", "/x", ""},
      {"https://bob:s%40cret@host/p", "https", "bob", "s%40cret", "host", "host", "", "/p", ""},
      {"https://bob@host", "https", "bob", nullptr, "host", "host", "", "", ""},
      {"https://a@b@host", "https", "a@b", nullptr, "host", "host", "", "", ""},
      {"https://host:", "https", nullptr, nullptr, "host:", "host", "", "", ""},
      {"relay", "", nullptr, nullptr, "", "", "", "relay", ""},
      {"/v1/x?y=1", "", nullptr, nullptr, "", "", "", "/v1/x", "y=1"},
      {"//other:81/z", "", nullptr, nullptr, "other:81", "other", "81", "/z", ""},
      {"https://", "https", nullptr, nullptr, "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.raw);
    ASSERT_TRUE(u) << c.raw << ": " << u.error().Message();
    EXPECT_EQ(u->Scheme, c.scheme) << c.raw;
    ASSERT_EQ(u->User.has_value(), c.user != nullptr) << c.raw;
    if (u->User) {
      EXPECT_EQ(u->User->Username, c.user) << c.raw;
      ASSERT_EQ(u->User->Password.has_value(), c.password != nullptr) << c.raw;
      if (c.password) {
        EXPECT_EQ(*u->User->Password, c.password);
      }
    }
    EXPECT_EQ(u->Host, c.host) << c.raw;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.raw;
    EXPECT_EQ(u->Port(), c.port) << c.raw;
    EXPECT_EQ(u->Path, c.path) << c.raw;
    EXPECT_EQ(u->RawQuery, c.query) << c.raw;
  }
  auto opaque = ParseURL("localhost:8080");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->Scheme, "localhost");
  EXPECT_EQ(opaque->Opaque, "8080");
  EXPECT_EQ(opaque->Host, "");
}

TEST(URL, ParseErrors) {
  struct Case {
    const char *raw, *err;
  } cases[] = {
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://host:80x/", "parse \"http://host:80x/\": invalid port \":80x\" after host"},
      {"http://[::1]x/", "parse \"http://[::1]x/\": invalid port \"x\" after host"},
      {"http://ho st/", "parse \"http://ho st/\": invalid character \" \" in host name"},
      {"http://host/%zz", "parse \"http://host/%zz\": invalid URL escape \"%zz\""},
      {"http://host/\n", "parse \"http://host/\\n\": net/url: invalid control character in URL"},
      {":relay", "parse \":relay\": missing protocol scheme"},
      {"a:b/c:d", nullptr},  // scheme "a", opaque: fine
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"http://us er@host", "parse \"http://us er@host\": net/url: invalid userinfo"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.raw);
    if (!c.err) {
      EXPECT_TRUE(u) << c.raw;
      continue;
    }
    ASSERT_FALSE(u) << c.raw;
    EXPECT_EQ(u.error().Message(), c.err);
  }
}

TEST(URL, StringRedactedRequestURI) {
  auto u = ParseURL("https://bob:secret@relay.example.com/v1/a b?q=\"x\"");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->String(), "https://bob:secret@relay.example.com/v1/a%20b?q=%22x%22");
  EXPECT_EQ(u->Redacted(), "https://bob:xxxxx@relay.example.com/v1/a%20b?q=%22x%22");
  EXPECT_EQ(u->RequestURI(), "/v1/a%20b?q=%22x%22");
  auto noPass = ParseURL("http://bob@[::1]:8080");
  ASSERT_TRUE(noPass);
  EXPECT_EQ(noPass->Redacted(), "http://bob@[::1]:8080");
  EXPECT_EQ(noPass->RequestURI(), "/");
}

// The text form parses back to the same URL, also where a path alone would read as more.
TEST(URL, StringParsesBackToTheSameURL) {
  auto bare = [](std::string path) {
    URL u;
    u.Path = std::move(path);
    return u;
  };
  auto withScheme = [](std::string path) {
    URL u;
    u.Scheme = "http";
    u.Path = std::move(path);
    return u;
  };
  struct Case {
    URL u;
    const char* text;
  } cases[] = {
      {*ParseURL("////evil.example/x"), "/.//evil.example/x"},
      {*ParseURL("////:x"), "/.//:x"},
      {bare("a:b/c"), "./a:b/c"},
      {withScheme("a:b"), "http:///a:b"},
      {*ParseURL("http:////x"), "http:////x"},
      {*ParseURL("/a:b"), "/a:b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.u.String(), c.text);
    auto back = ParseURL(c.u.String());
    ASSERT_TRUE(back) << c.text << ": " << back.error().Message();
    EXPECT_EQ(back->Scheme, c.u.Scheme) << c.text;
    EXPECT_EQ(back->Host, c.u.Host) << c.text;
    EXPECT_EQ(back->String(), c.u.String()) << c.text;
  }
}

TEST(URL, ResolveReference) {
  auto base = ParseURL("https://relay.example.com/v1/pairings/abc?wait=25");
  ASSERT_TRUE(base);
  struct Case {
    const char *ref, *want;
  } cases[] = {
      {"http://other.example.com/x", "http://other.example.com/x"},
      {"//other:81/y", "https://other:81/y"},
      {"/v2/status", "https://relay.example.com/v2/status"},
      {"def", "https://relay.example.com/v1/pairings/def"},
      {"../links/./z", "https://relay.example.com/v1/links/z"},
      {"../../..", "https://relay.example.com/"},
      {"?wait=1", "https://relay.example.com/v1/pairings/abc?wait=1"},
      {"", "https://relay.example.com/v1/pairings/abc?wait=25"},
      {"#f", "https://relay.example.com/v1/pairings/abc?wait=25#f"},
  };
  for (const auto& c : cases) {
    auto r = base->Parse(c.ref);
    ASSERT_TRUE(r) << c.ref;
    EXPECT_EQ(r->String(), c.want) << c.ref;
  }
  auto bare = ParseURL("http://127.0.0.1:9");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Parse("next")->String(), "http://127.0.0.1:9/next");
}

}  // namespace
}  // namespace quilo::core
