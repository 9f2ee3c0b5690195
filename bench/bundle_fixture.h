// The cached policy bundle of a large server group for the benchmarks: a cache file of N
// users with two signed certificates each (and their relay links) in a folder of its own,
// and a configuration record that points at it.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "agent/bundle.h"
#include "agent/bundle_test_fixture.h"
#include "core/files.h"
#include "core/parallel.h"

namespace quilo::agent {

inline constexpr int64_t kNow = 1'800'000'000;

struct Fixture {
  std::string dir;
  Config config;  // a record as LoadConfig gives it, nothing loaded yet
  std::string user;
  size_t fileSize = 0;
};

inline Fixture build(const std::filesystem::path& root, int users) {
  test::Org org = test::TestOrg();
  AgentBundle b = test::NewBundle(7, kNow);
  b.Users.resize(static_cast<size_t>(users));
  std::map<std::string, LinkCred> links;
  for (int i = 0; i < users; ++i) {
    BundleUser& u = b.Users[static_cast<size_t>(i)];
    u.UnixUser = "user" + std::to_string(i);
    u.UserID = "u-" + std::to_string(i);
    u.Policy.Offline = true;
    u.Policy.NumberMatching = "auto";
    for (const char* phone : {"a", "b"}) {
      std::string id = "cert-" + std::to_string(i) + "-" + phone;
      std::string link = "L" + std::to_string(i) + phone + "0123456789abcdef";
      links[id] = LinkCred{link, link + ".c2VjcmV0LXRva2VuLW9mLXRoZS1saW5r"};
    }
  }
  // Signing the certificates takes most of the set-up; the cores share it.
  protocol::Sha256("");
  core::ParallelFor(b.Users.size(), core::Cores(), [&](size_t i) {
    BundleUser& u = b.Users[i];
    for (const char* phone : {"a", "b"}) {
      std::string id = "cert-" + std::to_string(i) + "-" + phone;
      u.Certs.push_back(org.DocOf("cert", test::NewCert(id, u.UserID, kNow)));
    }
  });
  Fixture f;
  f.dir = (root / ("users-" + std::to_string(users))).string();
  std::filesystem::create_directories(f.dir);
  std::string text = test::CacheText(org.DocOf("agent-bundle", b), links, kNow - 10);
  f.fileSize = text.size();
  f.config.RelayURL = "http://127.0.0.1:9";
  f.config.RuntimeDir = f.dir;
  f.config.StateDir = f.dir + "/users";
  f.config.Portal = test::NewMembership();
  f.user = "user" + std::to_string(users / 2);
  if (!core::writeFileAtomic(f.config.bundlePath(), text, 0600)) std::exit(1);
  return f;
}

}  // namespace quilo::agent
