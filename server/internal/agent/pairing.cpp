/*
 * Pairs a phone with a user through the relay and stores the result in the user's file. Pair
 * drives three steps: startPairing creates the keys and the relay entry, wait polls until a phone
 * has joined or time runs out, and finish checks the phone's keys, asks the operator and saves.
 * Between the steps pendingPairing carries the private key, the secret k and the relay's answer.
 * With a QR code, k and this machine's public key reach the phone on the screen, which is what
 * lets finish detect keys changed on the way; manual entry lacks them and yields no offline logon.
 * Once a phone has joined, refusals in finish also delete its link at the relay.
 */
#include "agent/pairing.h"

#include <algorithm>
#include <chrono>

#include "core/encoding.h"
#include "core/format.h"
#include "core/qr.h"
#include "core/utf8.h"
#include "protocol/codes.h"
#include "protocol/crypto.h"
#include "protocol/signed.h"

namespace quilo::agent {
namespace {

using namespace std::chrono_literals;

constexpr auto kRetryPause = 2s;  // after a transport failure or a 5xx answer while polling
constexpr int64_t kLongestWait = int64_t{1} << 31;  // seconds, some 68 years: beyond any expiry

const char* const kNoKeys =
    "ТЕЛЕФОН НЕ ПОДТВЕРДИЛ КЛЮЧИ: возможна подмена (relay или подсмотренный код) — "
    "сопряжение отменено.\nОбновите приложение; без камеры используйте quilo pair -manual";
const char* const kConfirmMismatch =
    "ПОДТВЕРЖДЕНИЕ КЛЮЧЕЙ НЕ СОШЛОСЬ: ключи подменены по дороге (relay?) — сопряжение отменено";
const char* const kUnexpectedKeys =
    "телефон прислал ключи сопряжения по QR, хотя QR не показывался — сопряжение отменено";

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Letters, digits and -_.~ stay; a space becomes '+'; every other byte is %XX.
std::string formEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would shift to a negative index into kHex for bytes from
  // 0x80 up.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      // High half first: '@' is 0x40, so a server name "alice@pc" is written "alice%40pc".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A failed stream stays failed, so one check after the last write covers the ones before it.
core::Result<> written(std::ostream& out) {
  if (!out) return core::Fail("write output: failed");
  return {};
}

}  // namespace

std::string PairingURI(std::string_view relayURL, std::string_view code,
                       std::string_view serverName, std::string_view secret,
                       std::string_view offlinePub) {
  std::string uri = "quilo://pair?code=" + formEscape(code);
  // Secret and public key go in together or not at all: finish expects a confirmation computed
  // over both.
  if (!secret.empty()) {
    uri += "&k=" + formEscape(core::Base64URLEncode(secret));
    uri += "&opk=" + formEscape(core::Base64URLEncode(offlinePub));
  }
  uri += "&relay=" + formEscape(relayURL);
  uri += "&server=" + formEscape(serverName);
  return uri;
}

std::string groupCode(std::string_view code) {
  std::string out;
  size_t inBlock = 0;
  for (size_t i = 0; i < code.size();) {
    size_t w = core::DecodeRune(code, i).width;
    // The hyphen is written before the fifth character, not after the fourth, so none is left at
    // the end: "ABCDEFGH" becomes "ABCD-EFGH" and "ABCD" stays as it is. Counting goes by
    // characters, so one of several bytes is not cut.
    if (inBlock == 4) {
      out += '-';
      inBlock = 0;
    }
    out.append(code.substr(i, w));
    ++inBlock;
    i += w;
  }
  return out;
}

// Makes text received from the relay printable on a terminal. An escape sequence such as
// "\x1b[31m" comes out as "?[31m" and cannot change colours or move the cursor.
std::string shownText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    core::DecodedRune d = core::DecodeRune(text, i);
    // Invalid UTF-8, the codes below 0x20 including newline and tab, 0x7F, and the range 0x80 to
    // 0x9F.
    bool control = !d.valid || d.rune < 0x20 || (d.rune >= 0x7F && d.rune < 0xA0);
    if (control)
      out += '?';
    else
      out.append(text.substr(i, d.width));
    i += d.width;
  }
  return out;
}

core::Result<std::vector<std::string>> qrLines(std::string_view text, bool invert) {
  auto qr = core::EncodeQR(text);
  if (!qr) return core::Fail(qr.error());
  const int n = qr->Size;
  // A lit module is drawn in the foreground colour: the light ones when invert is false, the dark
  // ones when it is true.
  auto lit = [&](int r, int c) { return qr->Dark(r, c) == invert; };
  std::vector<std::string> lines;
  // Each text line holds two module rows, starting with a margin of two. For a size of 21, r runs
  // from -2 to 22 and gives 13 lines, the last covering rows 22 and 23. Dark is therefore also
  // asked about places outside the symbol.
  for (int r = -2; r < n + 2; r += 2) {
    std::string line;
    for (int c = -2; c <= n + 1; ++c) {
      bool upper = lit(r, c), lower = lit(r + 1, c);
      line += upper && lower ? "█" : upper ? "▀" : lower ? "▄" : " ";
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

core::Result<> WriteQR(std::ostream& out, std::string_view text) {
  auto lines = qrLines(text, false);
  if (!lines) return core::Fail(lines.error());
  // Up to 4096 bytes a write, cut only between lines: a console that receives half of a
  // UTF-8 character shows garbage.
  constexpr size_t kBuffer = 4096;
  std::string buf;
  for (const auto& line : *lines) {
    // Bright white on black is set explicitly, so light modules look light whatever the terminal's
    // own colours are. The reset at the end of each line keeps the colours from spreading.
    std::string piece = "  \x1b[97;40m" + line + "\x1b[0m\n";
    // The buffer is written before the piece that would overflow it. A single piece longer than
    // the buffer would still go out whole.
    if (!buf.empty() && buf.size() + piece.size() > kBuffer) {
      out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
      buf.clear();
    }
    buf += piece;
  }
  out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
  out.flush();
  return written(out);
}

// Without colour codes the result depends on the background it is shown on; invert lets the caller
// choose which modules become blocks.
core::Result<std::string> QRText(std::string_view text, bool invert) {
  auto lines = qrLines(text, invert);
  if (!lines) return core::Fail(lines.error());
  std::string out;
  for (const auto& line : *lines) out += "  " + line + "\n";
  return out;
}

core::Result<pendingPairing> startPairing(const core::Context& ctx, const Config& cfg,
                                          const Client& client, std::string_view user) {
  // The path itself is not used: the call rejects an unusable user name before anything is created
  // at the relay.
  if (auto path = cfg.userPath(user); !path) return core::Fail(path.error());
  pendingPairing p;
  p.cfg = cfg;
  // Only the pointer is kept, so the client has to outlive the pending pairing; the configuration
  // is copied.
  p.client = &client;
  p.user = std::string(user);
  p.serverName = p.user + "@" + cfg.Host();
  auto k = protocol::RandomBytes(16);
  if (!k) return core::Fail(k.error());
  p.k = std::move(*k);
  auto keys = protocol::GenerateX25519();
  if (!keys) return core::Fail(keys.error());
  p.priv = std::move(keys->Private);
  p.offlinePub = std::move(keys->Public);
  // Comes last, so that a failure to make the keys leaves no entry at the relay. The relay gets
  // its token and the server name, but neither k nor the public key.
  auto resp = client.CreatePairing(ctx, cfg.RelayToken, p.serverName);
  if (!resp) return core::Fail(resp.error());
  p.resp = std::move(*resp);
  return p;
}

core::Result<PairingStatus> pendingPairing::wait(const core::Context& ctx) const {
  // The relay's expiry held within what the clocks can count: a far-off (or far-past) value
  // from the relay must not overflow into a deadline that has passed (or never comes).
  const auto now = std::chrono::system_clock::now();
  const int64_t nowSeconds =
      std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  // With the clock at 1000, an expiry of 0 becomes 999, already over, and a huge one becomes 1000
  // plus 2^31.
  const int64_t expiresAt = std::clamp(resp.ExpiresAt, nowSeconds - 1, nowSeconds + kLongestWait);
  auto expiry = std::chrono::system_clock::time_point(std::chrono::seconds(expiresAt));
  // The expiry is wall-clock time while the context counts on core::Clock, so only the remaining
  // duration is carried over.
  auto left = std::chrono::duration_cast<core::Clock::duration>(expiry - now);
  core::Context w = ctx.WithDeadline(core::Clock::now() + left);
  for (;;) {
    auto st = client->PairingStatus(w, resp.PairingID, resp.PollToken);
    // Checked before the answer is looked at: even a completed pairing is dropped if it arrives
    // after the deadline.
    if (w.Done()) return core::Fail(ErrPairingExpired);
    if (!st) {
      // A status below 500, such as 404, is final. A 503 or an error without any HTTP status is
      // tried again until the deadline.
      const HTTPError* h = core::As<HTTPError>(st.error());
      if (h && h->Status < 500) return core::Fail(st.error());
      (void)core::Sleep(w, kRetryPause);
      continue;
    }
    // Asks again without a pause; only failures wait before the next poll.
    if (st->Status == "pending") continue;
    if (st->Status == "completed") return *st;
    return core::Fail(ErrPairingExpired);
  }
}

// Uses a background context so that the deletion does not depend on the pairing's own deadline.
// Its result is ignored, because the caller needs the reason for the refusal.
void pendingPairing::cancel(const PairingStatus& st) const {
  if (st.LinkID.empty()) return;
  (void)client->DeleteLink(core::Context::Background(), st.LinkID, st.LinkToken);
}

core::Result<Enrollment> pendingPairing::finish(std::ostream& out, bool manual,
                                                const ConfirmFunc& confirm,
                                                const PairingStatus& st) const {
  // Failures in finish have to leave through here, or the phone's link would remain at the relay
  // without an enrollment on this machine.
  auto refuse = [&](core::Error err) -> core::Result<Enrollment> {
    cancel(st);
    return core::Fail(std::move(err));
  };
  auto ask = [&](const std::string& question) {
    // Pushes out the safety code printed just before, so that the operator sees it before being
    // asked about it.
    out.flush();
    return confirm(question);
  };
  if (auto key = protocol::ParsePublicKey(st.PublicKey); !key) return refuse(key.error());
  const std::string safety = protocol::SafetyCode(resp.Code, st.PublicKey);
  out << core::Sprintf("\nПодключился телефон «%s».\n", shownText(st.DeviceName));

  std::string offlineSecret;
  if (!manual) {
    if (st.OfflineKey.empty() || st.Confirm.empty()) return refuse(core::Error(kNoKeys));
    auto got = core::Base64Decode(st.Confirm);
    // The value covers k, the pairing code, both sides' keys and the server name, so a change to
    // any of them on the way makes the comparison fail.
    std::string want = protocol::PairConfirm(k, resp.Code, st.PublicKey, st.OfflineKey,
                                             core::Base64Encode(offlinePub), serverName);
    if (!got || !protocol::ConstantTimeEqual(*got, want))
      return refuse(core::Error(kConfirmMismatch));
    // The private key from startPairing is combined with the phone's public key and k. Only the
    // derived secret is stored, not the private key.
    auto secret = protocol::OfflineSecret(priv, st.OfflineKey, k);
    if (!secret) return refuse(secret.error());
    offlineSecret = core::Base64Encode(*secret);
    out << core::Sprintf("Ключи проверены. Код безопасности: %s\nАварийный вход: включён.\n",
                         safety);
    if (!ask(core::Sprintf("Это ваш телефон и на нём тот же код %s?", safety)))
      return refuse(core::Error("сопряжение отменено"));
  } else {
    // Without a QR code the phone never received k or this machine's public key, so it has nothing
    // to compute these fields from.
    if (!st.OfflineKey.empty() || !st.Confirm.empty()) return refuse(core::Error(kUnexpectedKeys));
    out << core::Sprintf("Код безопасности: %s\nАварийный вход: недоступен (ручной ввод кода).\n",
                         safety);
    if (!ask(core::Sprintf("Такой же код безопасности показан на телефоне «%s»?",
                           shownText(st.DeviceName))))
      return refuse(core::Error("код безопасности не подтверждён — сопряжение отменено"));
  }

  Enrollment e;
  e.LinkID = st.LinkID;
  e.LinkToken = st.LinkToken;
  e.PublicKey = st.PublicKey;
  // Stored as received; shownText is applied only where the name is printed.
  e.DeviceName = st.DeviceName;
  e.PairedAt = unixNow();
  e.ServerName = serverName;
  // Empty after manual entry, which makes the offline logon pass over this phone.
  e.OfflineSecret = offlineSecret;
  // Read only now, after the wait and the operator's answer, so that phones added in the meantime
  // are kept when the file is written back.
  auto file = cfg.LoadUser(user);
  if (!file) return refuse(file.error());
  file->Devices.push_back(e);
  if (auto saved = cfg.SaveUser(*file); !saved) return refuse(saved.error());
  return e;
}

core::Result<Enrollment> Pair(const core::Context& ctx, const Config& cfg, const Client& client,
                              std::string_view user, std::ostream& out, bool manual,
                              const ConfirmFunc& confirm) {
  // Checked before any work, since finish calls confirm without testing it and an empty
  // std::function throws.
  if (!confirm) return core::Fail("pair: Confirm is required");
  auto p = startPairing(ctx, cfg, client, user);
  if (!p) return core::Fail(p.error());
  if (manual) {
    out << core::Sprintf(
        "\nВ приложении Quilo ID: «+» → «Ввести вручную» (%s):\n  relay:  %s\n  код:    "
        "%s\n\nОжидание телефона…\n",
        p->serverName, cfg.RelayURL, groupCode(shownText(p->resp.Code)));
  } else {
    // The URI contains k, which is why the text below warns against showing the code on a shared
    // or recorded screen.
    std::string uri = PairingURI(cfg.RelayURL, p->resp.Code, p->serverName, p->k, p->offlinePub);
    out << core::Sprintf(
        "\nОтсканируйте QR-код в приложении Quilo ID (%s).\nНе показывайте его при "
        "демонстрации экрана и записи сессии.\n\n",
        p->serverName);
    if (auto drawn = WriteQR(out, uri); !drawn)
      return core::Fail(core::Errorf(
          "не удалось нарисовать QR-код: %w (без камеры: quilo pair -manual)", drawn.error()));
    out << "\nОжидание телефона…\n";
  }
  // What the operator needs is on the screen before the wait, also in a pipe or a file.
  out.flush();
  auto st = p->wait(ctx);
  if (!st) return core::Fail(st.error());
  return p->finish(out, manual, confirm, *st);
}

}  // namespace quilo::agent
