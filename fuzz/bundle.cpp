// The signed policy bundle of a portal: the input is the bundle's payload, which the target
// signs with the test organisation key. A listed certificate whose "sig" is "sign" holds its
// payload as plain JSON text, which the target signs as a "cert" document, so that the
// certificate checks and the policy merge behind both signatures are fuzzed too.
#include "agent/bundle.h"
#include "agent/bundle_test_fixture.h"
#include "core/json.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quilo;
  static const agent::test::Org org = agent::test::TestOrg();
  static const agent::PortalConfig membership = agent::test::NewMembership(org);
  const int64_t now = 1700000000;
  std::string_view text = fuzz::Text(data, size);

  std::string payload(text);
  agent::AgentBundle b;
  if (core::json::DecodeInto(text, b)) {
    bool changed = false;
    for (agent::BundleUser& u : b.Users)
      for (protocol::SignedDoc& c : u.Certs)
        if (c.Sig == "sign") {
          c = org.Doc(c.Kind, c.Payload);
          changed = true;
        }
    if (changed) payload = core::json::Encode(b);
  }
  std::map<std::string, agent::LinkCred> links;
  for (const agent::BundleUser& u : b.Users)
    for (const protocol::SignedDoc& c : u.Certs) links[c.Payload.substr(0, 8)] = {"L", "T"};

  auto state = agent::openBundle(membership, org.Doc("agent-bundle", payload), links, now);
  if (!state) return 0;
  auto all = state->AllCerts(now);
  for (const agent::BundleUser& u : state->Bundle.Users) {
    if (!agent::ValidUserName(u.UnixUser)) continue;  // such entries are skipped
    const auto certs = state->Certs(u.UnixUser, now);
    fuzz::Require(certs.size() == all[u.UnixUser].size(), "Certs and AllCerts agree",
                  u.UnixUser);
    for (const protocol::Cert& c : certs) {
      fuzz::Require(c.Valid(now), "a usable certificate is valid", c.ID);
      fuzz::Require(!state->revoked.contains(c.ID), "a usable certificate is not revoked", c.ID);
    }
    fuzz::Require(state->PolicyOf(u.UnixUser) != nullptr, "a listed user has a policy",
                  u.UnixUser);
  }
  if (state->Bundle.Update) protocol::Open(state->Bundle.Update->Window, now);
  return 0;
}
