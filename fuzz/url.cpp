// URLs from the configuration and from redirects: the input is a URL, a line feed and a
// reference resolved against it. A URL's text form parses back to the same URL, for parsed
// and for resolved URLs alike.
#include "core/ip.h"
#include "core/url.h"
#include "fuzz.h"
#include "protocol/transport.h"

namespace {

void roundTrip(const quilo::core::URL& u) {
  using namespace quilo;
  std::string text = u.String();
  auto back = core::ParseURL(text);
  fuzz::Require(back.has_value(), "a URL's text parses", text);
  fuzz::Require(back->Scheme == u.Scheme && back->Host == u.Host && back->Opaque == u.Opaque &&
                    back->Fragment == u.Fragment && back->User.has_value() == u.User.has_value(),
                "a URL's text parses to the same URL", text);
  if (u.User)
    fuzz::Require(back->User->Username == u.User->Username &&
                      back->User->Password == u.User->Password,
                  "a URL's text keeps its user", text);
  fuzz::Require(back->String() == text, "a URL's text is its own text form", text);
  u.Redacted();
  u.RequestURI();
  core::IsLoopbackHostName(u.Hostname());
  u.Port();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quilo;
  auto parts = fuzz::Split(fuzz::Text(data, size), '\n', 2);
  protocol::CheckSecureURL(parts[0]);
  auto base = core::ParseURL(parts[0]);
  if (!base) return 0;
  roundTrip(*base);
  if (parts.size() < 2) return 0;
  if (auto target = base->Parse(parts[1])) roundTrip(*target);
  return 0;
}
