// The relay client: the computer's side of the relay's JSON API, through which pairings and
// login requests reach the phones and their answers come back by long polling. One generic
// call (doCall) and one operation per endpoint. CallJSON, the HTTP part of the generic call,
// and HTTPError, its error for answers of status 300 and above, serve the portal client too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "platform/http.h"

namespace quilo::agent {

// An answer with status 300 or more; found in an error with core::As<HTTPError>.
struct HTTPError {
  int Status = 0;
  std::string Message;  // the "error" of the answer's JSON body, or empty

  std::string Text() const;  // "relay: %d %s"
};

// The error value carrying an HTTPError.
core::Error NewHTTPError(int status, std::string message);

// True when err is an HTTPError with a status below 500 other than 429: the relay understood
// the call and refused it. Every other error counts as the relay being unreachable.
bool relayRefused(const core::Error& err);

// Wire records.

struct ErrorResponse {
  std::string Error;
  template <class F, class S>
  static void Fields(F& f, S& s) {
    f("error", s.Error);
  }
};

struct CreatePairingRequest {
  std::string ServerName;
  template <class F, class S>
  static void Fields(F& f, S& s) {
    f("server_name", s.ServerName);
  }
};

struct CreatePairingResponse {
  std::string PairingID;
  std::string Code;
  std::string PollToken;
  int64_t ExpiresAt = 0;
  template <class F, class S>
  static void Fields(F& f, S& s) {
    f("pairing_id", s.PairingID);
    f("code", s.Code);
    f("poll_token", s.PollToken);
    f("expires_at", s.ExpiresAt);
  }
};

struct PairingStatus {
  std::string Status;  // "pending", "completed"; anything else ends the pairing
  std::string LinkID;
  std::string LinkToken;
  std::string PublicKey;
  std::string DeviceName;
  std::string OfflineKey;
  std::string Confirm;
  template <class F, class S>
  static void Fields(F& f, S& s) {
    f("status", s.Status);
    f("link_id", s.LinkID, core::json::omitempty);
    f("link_token", s.LinkToken, core::json::omitempty);
    f("public_key", s.PublicKey, core::json::omitempty);
    f("device_name", s.DeviceName, core::json::omitempty);
    f("offline_key", s.OfflineKey, core::json::omitempty);
    f("confirm", s.Confirm, core::json::omitempty);
  }
};

struct CreateLoginRequest {
  std::string User;
  std::string Host;
  std::string RemoteAddr;
  std::string Service;
  std::string Nonce;
  int64_t TTLSeconds = 0;
  bool NumberMatch = false;
  std::string Kind;
  std::string App;
  std::string Location;
  std::string ActionID;
  std::string Text;
  template <class F, class S>
  static void Fields(F& f, S& s) {
    f("user", s.User);
    f("host", s.Host);
    f("remote_addr", s.RemoteAddr);
    f("service", s.Service);
    f("nonce", s.Nonce);
    f("ttl_seconds", s.TTLSeconds);
    f("number_match", s.NumberMatch, core::json::omitempty);
    f("kind", s.Kind, core::json::omitempty);
    f("app", s.App, core::json::omitempty);
    f("location", s.Location, core::json::omitempty);
    f("action_id", s.ActionID, core::json::omitempty);
    f("text", s.Text, core::json::omitempty);
  }
};

struct CreateLoginResponse {
  std::string RequestID;
  int64_t ExpiresAt = 0;
  template <class F, class S>
  static void Fields(F& f, S& s) {
    f("request_id", s.RequestID);
    f("expires_at", s.ExpiresAt);
  }
};

struct LoginStatus {
  std::string Status;  // "pending", "approved", "denied", "expired"
  std::string Signature;
  template <class F, class S>
  static void Fields(F& f, S& s) {
    f("status", s.Status);
    f("signature", s.Signature, core::json::omitempty);
  }
};

// One JSON call of the relay's or the portal's API.
struct JSONCall {
  std::string Method;
  std::string URL;                  // base URL and path, joined as they are
  std::string Token;                // bearer token; no Authorization header when empty
  std::optional<std::string> Body;  // JSON text, sent with Content-Type application/json
  platform::Header Headers;         // further headers, each replacing an earlier value
  bool WantBody = false;            // read the body of a success (else it is not kept)
  size_t MaxBody = 65536;           // most bytes of a success body read
  size_t MaxErrorBody = 4096;       // most bytes of an error body read
};

// Sends the call. A status below 300 gives the body (at most MaxBody bytes; empty unless
// WantBody); 300 or more gives the HTTPError with the "error" text of at most MaxErrorBody
// bytes of the body (empty when that does not decode). Transport errors come unchanged.
core::Result<std::string> CallJSON(const platform::HttpClient& http, const core::Context& ctx,
                                   const JSONCall& call);

// Stands for "no record" in doCall.
struct NoRecord {};

// The relay's status requests ask it to hold the answer for up to this many seconds.
inline constexpr int kLongPollSeconds = 25;

struct Client {
  std::string BaseURL;  // relay_url without trailing slashes
  platform::HttpClient HTTP;

  core::Result<CreatePairingResponse> CreatePairing(const core::Context& ctx,
                                                    std::string_view token,
                                                    std::string_view serverName) const;
  core::Result<agent::PairingStatus> PairingStatus(const core::Context& ctx,
                                                   std::string_view pairingID,
                                                   std::string_view pollToken) const;
  core::Result<CreateLoginResponse> CreateLogin(const core::Context& ctx, std::string_view token,
                                                const CreateLoginRequest& request) const;
  core::Result<agent::LoginStatus> LoginStatus(const core::Context& ctx, std::string_view token,
                                               std::string_view requestID) const;
  core::Result<> DeleteLink(const core::Context& ctx, std::string_view linkID,
                            std::string_view token) const;

  // One call: BaseURL is checked (nothing is sent when it is not acceptable), the request
  // record (if any) goes as JSON, the response record (if any) is decoded from at most
  // 65536 bytes of a success body.
  template <class Req = NoRecord, class Resp = NoRecord>
  core::Result<> doCall(const core::Context& ctx, std::string_view method, std::string_view path,
                        std::string_view token, const Req* request = nullptr,
                        Resp* response = nullptr) const {
    std::optional<std::string> body;
    if constexpr (!std::is_same_v<Req, NoRecord>)
      if (request) body = core::json::Encode(*request);
    bool want = false;
    if constexpr (!std::is_same_v<Resp, NoRecord>) want = response != nullptr;
    auto text = send(ctx, method, path, token, std::move(body), want);
    if (!text) return core::Fail(text.error());
    if constexpr (!std::is_same_v<Resp, NoRecord>)
      if (response) return core::json::DecodeFirstInto(*text, *response);
    return {};
  }

 private:
  core::Result<std::string> send(const core::Context& ctx, std::string_view method,
                                 std::string_view path, std::string_view token,
                                 std::optional<std::string> body, bool wantBody) const;
};

// A client for relayURL with all trailing slashes removed and the HTTPS-only client with a
// 35-second limit per request. The URL is checked on every call, not here.
Client NewClient(std::string_view relayURL);

}  // namespace quilo::agent
