/*
 * Lets a request pass or refuses it before the management API's handlers run. A handler that finds
 * the request in order just returns, while a refusal writes the JSON answer and aborts the
 * request. Host and Origin go through one comparison of name and port, so the same names count as
 * ours in both. Token checks read the time from the clock in the settings, which a test can set.
 */
#include "api/middleware/auth_token.h"

#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/util/api_template.h"

namespace zerla::middleware {
namespace {

constexpr std::string_view kLoopback = "127.0.0.1";

// Changes ASCII letters only, whatever the locale: "LocalHost" becomes "localhost".
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "host[:port]" with the scheme's port when none is written; nullopt when the port is no number.
std::optional<std::pair<std::string, int>> SplitHostPort(std::string_view text, bool tls) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::pair{Lower(text), tls ? 443 : 80};
  int port = 0;
  const std::string_view digits = text.substr(colon + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The number must fill the whole rest: "8080/x" stops at the slash and fails, as do "host:" and
  // a number too large for int.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return std::pair{Lower(text.substr(0, colon)), port};
}

bool IsOwnHostPort(std::string_view text, bool tls, const webServer::RequestContext& rc,
                   const AuthSettings& settings) {
  auto host_port = SplitHostPort(text, tls);
  if (!host_port || host_port->second != rc.Connection().local_port) return false;
  const std::string& host = host_port->first;
  if (host == kLoopback || host == "localhost") return true;
  // Asked anew for each request, as the address may come and go. Without the empty check a Host of
  // ":8080" would match while there is no tunnel.
  const std::string tunnel = settings.tunnel_address();
  return !tunnel.empty() && host == tunnel;
}

// Empty for a missing header as for an empty one, hence HasHeader. The view points into the
// request.
std::string_view Header(const webServer::RequestContext& rc, std::string_view name) {
  auto it = rc.Req().find(boost::beast::string_view(name.data(), name.size()));
  if (it == rc.Req().end()) return {};
  return {it->value().data(), it->value().size()};
}

bool HasHeader(const webServer::RequestContext& rc, std::string_view name) {
  return rc.Req().find(boost::beast::string_view(name.data(), name.size())) != rc.Req().end();
}

bool IsOwnOrigin(std::string_view origin, const webServer::RequestContext& rc,
                 const AuthSettings& settings) {
  const bool tls = rc.Connection().tls;
  const std::string_view scheme = tls ? "https://" : "http://";
  // The text "null", which browsers send for an opaque origin, fails here too.
  if (!origin.starts_with(scheme)) return false;
  origin.remove_prefix(scheme.size());
  return IsOwnHostPort(origin, tls, rc, settings);
}

bool HasValidToken(std::string_view token, const AuthSettings& settings) {
  return !token.empty() && VerifyToken(token, settings.token, settings.clock->WallNow());
}

void Refuse(webServer::RequestContext& rc, int status) {
  nlohmann::ordered_json body = util::ErrorMsg{.Status = false, .Error = "Unauthorized"};
  rc.Respond(status, body.dump());
  rc.Abort();
}

}  // namespace

bool IsOwnSite(const webServer::RequestContext& rc, const AuthSettings& settings) {
  if (HasHeader(rc, "Origin") && !IsOwnOrigin(Header(rc, "Origin"), rc, settings)) return false;
  return IsOwnHostPort(Header(rc, "Host"), rc.Connection().tls, rc, settings);
}

webServer::Handler AuthTokenRequired(std::shared_ptr<const AuthSettings> settings) {
  return [settings = std::move(settings)](webServer::RequestContext& rc) {
    if (rc.ClientIP() == kLoopback && IsOwnSite(rc, *settings)) return;
    std::string token = rc.Query("token");
    // Read only when the query has no token, so a wrong query token is not made good by a valid
    // header.
    if (token.empty()) token = std::string(Header(rc, "Authorization"));
    if (!HasValidToken(token, *settings)) Refuse(rc, 401);
  };
}

webServer::Handler WebSocketOriginCheck(std::shared_ptr<const AuthSettings> settings) {
  return [settings = std::move(settings)](webServer::RequestContext& rc) {
    // Pages cannot set an Authorization header on a WebSocket handshake, so only the query is
    // read.
    if (!HasHeader(rc, "Origin") || IsOwnOrigin(Header(rc, "Origin"), rc, *settings)) return;
    if (!HasValidToken(rc.Query("token"), *settings)) Refuse(rc, 403);
  };
}

}  // namespace zerla::middleware
