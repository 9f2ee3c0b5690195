// IP addresses and address ranges from configuration and session facts. A parsed address's
// text parses to the same address; a range contains its own base.
#include "core/ip.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quilo;
  std::string_view text = fuzz::Text(data, size);
  if (auto ip = core::ParseIP(text)) {
    std::string s = ip->String();
    auto back = core::ParseIP(s);
    fuzz::Require(back && *back == *ip, "an address's text parses to the same address", s);
    fuzz::Require(core::IsLoopbackHostName(s) == ip->IsLoopback(),
                  "a loopback address names the local machine", s);
  }
  if (auto net = core::ParseCIDR(text))
    fuzz::Require(net->Contains(net->base), "a range contains its base");
  core::IsLoopbackHostName(text);
  return 0;
}
