// Portal membership: joining a management portal with a one-time join token, leaving it, the
// keys kept in the membership, and the small HTTP client through which every portal call goes
// (join, sync, event upload, update reports).
#pragma once

#include <map>
#include <optional>
#include <string>

#include "agent/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "platform/http.h"

namespace quilo::agent {

struct OrgInfo {
  std::string ID, Name, PublicKey;
  template <class F, class S>
  static void Fields(F& f, S& s) {
    f("id", s.ID);
    f("name", s.Name);
    f("public_key", s.PublicKey);
  }
};

struct JoinRequest {
  std::string Token, Hostname, Name, OfflineKey, Version;
  template <class F, class S>
  static void Fields(F& f, S& s) {
    f("token", s.Token);
    f("hostname", s.Hostname);
    f("name", s.Name, core::json::omitempty);
    f("offline_key", s.OfflineKey);
    f("version", s.Version, core::json::omitempty);
  }
};

struct JoinResponse {
  OrgInfo Org;
  std::string ServerID, ServerName, ServerToken, RelayURL, GroupName, LoginMode;
  template <class F, class S>
  static void Fields(F& f, S& s) {
    f("org", s.Org);
    f("server_id", s.ServerID);
    f("server_name", s.ServerName);
    f("server_token", s.ServerToken);
    f("relay_url", s.RelayURL);
    f("group_name", s.GroupName);
    f("login_mode", s.LoginMode);
  }
};

// Headers added to a portal call (canonical names are applied when sent).
using ExtraHeaders = std::map<std::string, std::string>;

// The portal client: the portal URL without trailing slashes and a 30-second HTTPS-only client.
class portalHTTP {
 public:
  static constexpr size_t kMaxAnswer = size_t{16} << 20;  // 16 MiB
  static constexpr size_t kMaxError = 4096;

  explicit portalHTTP(std::string_view portalURL);

  const std::string& base() const { return base_; }

  // One call: body (a JSON text) and answer are optional; the answer is the body of a success,
  // at most 16 MiB. An answer of status 300 or more is an HTTPError carrying the error
  // record's text.
  core::Result<> call(const core::Context& ctx, std::string_view method, std::string_view path,
                      std::string_view token, const std::optional<std::string>& body,
                      std::string* answer, const ExtraHeaders& headers = {}) const;

  // The same for records: the body is encoded, the answer decoded into *dest.
  template <class Req, class Resp>
  core::Result<> do_(const core::Context& ctx, std::string_view method, std::string_view path,
                     std::string_view token, const Req* body, Resp* dest,
                     const ExtraHeaders& headers = {}) const {
    std::optional<std::string> text;
    if (body) text = core::json::Encode(*body);
    if (!dest) return call(ctx, method, path, token, text, nullptr, headers);
    std::string answer;
    if (auto r = call(ctx, method, path, token, text, &answer, headers); !r) return r;
    return core::json::DecodeFirstInto(answer, *dest);
  }

 private:
  std::string base_;
  platform::HttpClient client_;
};

inline portalHTTP newPortalHTTP(std::string_view portalURL) { return portalHTTP(portalURL); }

// The 32-byte organisation key of a membership.
core::Result<std::string> orgKey(const PortalConfig& portal);
// The machine's X25519 private key for offline codes.
core::Result<std::string> offlinePriv(const PortalConfig& portal);

struct JoinResult {
  Config config;
  JoinResponse response;
};

// Joins the portal and saves the membership into the configuration at configPath.
core::Result<JoinResult> Join(const core::Context& ctx, const std::string& configPath,
                              std::string_view portalURL, std::string_view joinToken,
                              std::string_view serverName, std::string_view version,
                              const Locations& where = Locations::Default());

// Removes the membership from the configuration (the portal is not told).
core::Result<> Leave(const std::string& configPath, const Locations& where = Locations::Default());

}  // namespace quilo::agent
