// The Python relay/phone/portal peer (tools/peers/peer.py) as a test fixture. On Linux each
// fixture starts its own peer as a child process on a free loopback port, ended when the
// fixture goes. Under Wine the host runs one relay peer for the whole test run (its port in
// $QUILO_TEST_PEER_DIR/relay.port); the fixture attaches to it and clears its faults and
// request record. Control calls go to the peer's /_control/ endpoints.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "testing/process.h"
#include "testing/testing.h"

namespace quilo::testing {

class Peer {
 public:
  // role is "relay" or "portal"; extra options are passed to peer.py as they are (Linux).
  explicit Peer(const std::string& role, const std::vector<std::string>& options = {});
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;

  // A control call: method, path below /_control/ and an optional JSON body; the answer's
  // JSON (null for an empty answer). Fails the test on a transport error or a status >= 300.
  core::json::Value control(const std::string& method, const std::string& path,
                            const core::json::Value& body = nullptr) const;

 private:
  std::unique_ptr<Process> process_;  // the peer of this fixture (Linux); ends with its input
  int port_ = 0;
};

}  // namespace quilo::testing
