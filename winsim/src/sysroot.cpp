/*
 * Builds paths under a root read afresh from QUILO_SYSROOT at each call, or the default.
 */
#include "winsim/sysroot.h"

#include <cstdlib>

namespace winsim {

std::string SystemRoot() {
  const char* v = std::getenv("QUILO_SYSROOT");
  if (v == nullptr || *v == '\0') return std::string(kDefaultSystemRoot);
  // Trailing slashes go: "/a//" becomes "/a", while "/" stays.
  std::string root(v);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

std::string SystemPath(std::string_view relative) {
  std::string p = SystemRoot();
  if (!relative.empty()) {
    p += '/';
    p += relative;
  }
  return p;
}

}  // namespace winsim
