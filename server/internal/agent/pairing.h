// Phone pairing in standalone mode: the agent asks the relay for a pairing, shows the phone
// what it needs (a QR code with the pairing URI, or a short code to type), waits for the
// phone to join, checks that nobody in the middle swapped keys, asks the operator to confirm
// and appends the phone to the user's pairing file. A pairing from the QR code also sets up
// the offline secret; a typed code does not. Nothing is written locally before the final
// save, and every failure after the phone joined deletes its link on the relay again.
//
//   auto e = agent::Pair(ctx, cfg, client, "alice", std::cout, /*manual=*/false,
//                        [](const std::string& question) { return askYesNo(question); });
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config.h"
#include "agent/relay.h"
#include "core/context.h"
#include "core/error.h"

namespace quilo::agent {

// Receives a yes/no question for the operator and returns the answer.
using ConfirmFunc = std::function<bool(const std::string& question)>;

// The end of a wait that did not see the phone join: the relay's expiry, an unknown status
// or the caller's cancellation.
inline const core::Error ErrPairingExpired = core::Sentinel("время сопряжения истекло");

// Pairs a phone with user: startPairing, the QR code (or the typed code when manual) on out,
// wait, finish. Cancelling ctx ends the wait; the pending pairing is then left to expire.
core::Result<Enrollment> Pair(const core::Context& ctx, const Config& cfg, const Client& client,
                              std::string_view user, std::ostream& out, bool manual,
                              const ConfirmFunc& confirm);

// A pairing asked of the relay and not yet ended; owned by one caller.
struct pendingPairing {
  Config cfg;
  const Client* client = nullptr;
  std::string user;
  std::string serverName;  // user "@" host
  std::string k;           // 16-byte pairing secret; reaches the phone only in the QR code
  std::string priv;        // agent offline key of this pairing (X25519)
  std::string offlinePub;
  CreatePairingResponse resp;

  // Polls the relay until the phone has joined (the completed status) or the relay's expiry.
  core::Result<PairingStatus> wait(const core::Context& ctx) const;
  // Checks the phone's keys, asks the operator and stores the new phone.
  core::Result<Enrollment> finish(std::ostream& out, bool manual, const ConfirmFunc& confirm,
                                  const PairingStatus& st) const;
  // Deletes the phone's link on the relay, if it has one; the result is ignored.
  void cancel(const PairingStatus& st) const;
};

// Checks the user name, draws the pairing secret and the offline key pair, and asks the relay
// for a pairing under the server name user@host.
core::Result<pendingPairing> startPairing(const core::Context& ctx, const Config& cfg,
                                          const Client& client, std::string_view user);

// "quilo://pair?" and the form-encoded parameters sorted by name: code, k, opk, relay, server
// (k and opk, in unpadded URL-safe Base64, only with a non-empty secret).
std::string PairingURI(std::string_view relayURL, std::string_view code,
                       std::string_view serverName, std::string_view secret,
                       std::string_view offlinePub);

// The code in blocks of four characters joined by '-' (a shorter last block kept).
std::string groupCode(std::string_view code);

// A text from the relay or a phone (a code, a device name, a link ID) as the console may show
// it: every control character (C0, DEL, C1) and every invalid UTF-8 byte becomes '?', so that
// an escape sequence, a carriage return or a line feed cannot paint over what the operator
// compares. One character in, one character out.
std::string shownText(std::string_view text);

// The QR symbol of text drawn with block characters, two module rows a line, with two light
// modules around it (three below). A module is lit when it is light, or dark with invert.
core::Result<std::vector<std::string>> qrLines(std::string_view text, bool invert);

// Writes the drawing for a dark console: each line indented by two blanks and shown bright
// white on black, so that the lit light modules show white. Lines are never split in a write.
core::Result<> WriteQR(std::ostream& out, std::string_view text);

// The drawing as plain text: each line indented by two blanks, a final line feed, no colours.
core::Result<std::string> QRText(std::string_view text, bool invert);

}  // namespace quilo::agent
