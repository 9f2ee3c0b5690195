#include <stdexcept>

#include "testing/peer.h"

namespace quilo::testing {

Peer::Peer(const std::string& role, const std::vector<std::string>& options) {
  std::vector<std::string> args = {SourcePath("tools/peers/peer.py"), role};
  args.insert(args.end(), options.begin(), options.end());
  process_ = std::make_unique<Process>("/usr/bin/python3", args);
  // The first line is {"port": N}.
  std::string first = process_->ReadUntil("\n");
  auto v = core::json::Parse(first.substr(0, first.find('\n')));
  if (!v || !v->contains("port")) throw std::runtime_error("peer did not start: " + first);
  port_ = (*v)["port"].get<int>();
}

Peer::~Peer() {
  if (process_) process_->Wait();  // the end of its input ends the peer
}

}  // namespace quilo::testing
