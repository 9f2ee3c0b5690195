#include "agent/relay.h"

#include <algorithm>

#include "core/format.h"
#include "core/strings.h"
#include "protocol/transport.h"

namespace quilo::agent {

std::string HTTPError::Text() const { return core::Sprintf("relay: %d %s", Status, Message); }

core::Error NewHTTPError(int status, std::string message) {
  HTTPError e{status, std::move(message)};
  std::string text = e.Text();
  return core::Error::Typed(std::move(text), std::move(e));
}

bool relayRefused(const core::Error& err) {
  const HTTPError* h = core::As<HTTPError>(err);
  return h && h->Status < 500 && h->Status != 429;
}

core::Result<std::string> CallJSON(const platform::HttpClient& http, const core::Context& ctx,
                                   const JSONCall& call) {
  auto req = platform::NewRequest(call.Method, call.URL, call.Body);
  if (!req) return core::Fail(req.error());
  if (call.Body) req->Headers.Set("Content-Type", "application/json");
  if (!call.Token.empty()) req->Headers.Set("Authorization", "Bearer " + call.Token);
  for (const auto& [name, value] : call.Headers.Fields()) req->Headers.Set(name, value);
  // The status is known only with the answer: read enough for either kind of body.
  req->MaxBody = call.WantBody ? std::max(call.MaxBody, call.MaxErrorBody) : call.MaxErrorBody;

  auto resp = http.Do(ctx, std::move(*req));
  if (!resp) return core::Fail(resp.error());
  if (resp->StatusCode >= 300) {
    std::string_view body = resp->Body;
    body = body.substr(0, call.MaxErrorBody);
    ErrorResponse e;
    std::string message;
    if (core::json::DecodeFirstInto(body, e)) message = std::move(e.Error);
    return core::Fail(NewHTTPError(resp->StatusCode, std::move(message)));
  }
  if (!call.WantBody) return std::string();
  if (resp->Body.size() > call.MaxBody) resp->Body.resize(call.MaxBody);
  return std::move(resp->Body);
}

core::Result<std::string> Client::send(const core::Context& ctx, std::string_view method,
                                       std::string_view path, std::string_view token,
                                       std::optional<std::string> body, bool wantBody) const {
  if (auto ok = protocol::CheckSecureURL(BaseURL); !ok)
    return core::Fail(core::Errorf(
        "relay_url %q: %w — укажите https:// в конфиге quilo (relay_url) или подключите "
        "сервер заново: quilo join https://портал",
        BaseURL, ok.error()));
  JSONCall call;
  call.Method = std::string(method);
  call.URL = BaseURL + std::string(path);
  call.Token = std::string(token);
  call.Body = std::move(body);
  call.WantBody = wantBody;
  return CallJSON(HTTP, ctx, call);
}

core::Result<CreatePairingResponse> Client::CreatePairing(const core::Context& ctx,
                                                          std::string_view token,
                                                          std::string_view serverName) const {
  CreatePairingRequest req{std::string(serverName)};
  CreatePairingResponse resp;
  if (auto r = doCall(ctx, "POST", "/v1/pairings", token, &req, &resp); !r)
    return core::Fail(r.error());
  return resp;
}

core::Result<agent::PairingStatus> Client::PairingStatus(const core::Context& ctx,
                                                         std::string_view pairingID,
                                                         std::string_view pollToken) const {
  agent::PairingStatus resp;
  std::string path = core::Sprintf("/v1/pairings/%s?wait=%d", pairingID, kLongPollSeconds);
  if (auto r = doCall<NoRecord>(ctx, "GET", path, pollToken, nullptr, &resp); !r)
    return core::Fail(r.error());
  return resp;
}

core::Result<CreateLoginResponse> Client::CreateLogin(const core::Context& ctx,
                                                      std::string_view token,
                                                      const CreateLoginRequest& request) const {
  CreateLoginResponse resp;
  if (auto r = doCall(ctx, "POST", "/v1/requests", token, &request, &resp); !r)
    return core::Fail(r.error());
  return resp;
}

core::Result<agent::LoginStatus> Client::LoginStatus(const core::Context& ctx,
                                                     std::string_view token,
                                                     std::string_view requestID) const {
  agent::LoginStatus resp;
  std::string path = core::Sprintf("/v1/requests/%s?wait=%d", requestID, kLongPollSeconds);
  if (auto r = doCall<NoRecord>(ctx, "GET", path, token, nullptr, &resp); !r)
    return core::Fail(r.error());
  return resp;
}

core::Result<> Client::DeleteLink(const core::Context& ctx, std::string_view linkID,
                                  std::string_view token) const {
  return doCall(ctx, "DELETE", "/v1/links/" + std::string(linkID), token);
}

Client NewClient(std::string_view relayURL) {
  return Client{std::string(core::TrimRight(relayURL, '/')),
                protocol::SecureClient(protocol::kRelayTimeout)};
}

}  // namespace quilo::agent
