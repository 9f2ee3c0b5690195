// Version texts of the agent and of releases: a version and a second one after a line feed.
// A parsed version's text parses to the same version, and the order is consistent.
#include "fuzz.h"
#include "version/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quilo;
  auto parts = fuzz::Split(fuzz::Text(data, size), '\n', 2);
  auto a = version::Parse(parts[0]);
  if (a) {
    auto again = version::Parse(a->Raw);
    fuzz::Require(again && version::Compare(*a, *again) == 0 && again->Raw == a->Raw &&
                      again->Hash == a->Hash && again->Dirty == a->Dirty,
                  "a version's text parses to the same version", a->Raw);
    fuzz::Require(version::Compare(*a, *a) == 0, "a version equals itself", a->Raw);
  }
  if (parts.size() < 2) return 0;
  auto b = version::Parse(parts[1]);
  if (a && b) {
    fuzz::Require(version::Compare(*a, *b) == -version::Compare(*b, *a),
                  "the order is antisymmetric");
    fuzz::Require(!(version::Less(parts[0], parts[1]) && version::Less(parts[1], parts[0])),
                  "no two versions are each before the other");
  }
  return 0;
}
