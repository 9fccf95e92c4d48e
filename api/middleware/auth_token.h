#pragma once

// The token rule of the management API. The servers listen on the loopback address and the
// controller comes in through the tunnel's proxies, so a loopback client passes without a token;
// but any web page the host's browser opens can reach the loopback address too, so a request
// that shows it came from a page (a foreign Origin) or under a foreign name (a Host other than
// ours: DNS rebinding) needs a token like any other client.
// Threading: the handlers keep no state of their own; the settings are read only.

#include <functional>
#include <memory>
#include <string>

#include "api/middleware/token.h"
#include "base/clock.h"
#include "internal/webServer/engine.h"

namespace zerla::middleware {

struct AuthSettings {
  TokenSettings token;
  // The control plane's tunnel address, a name the controller may reach us by; "" while none.
  std::function<std::string()> tunnel_address = [] { return std::string(); };
  base::Clock* clock = &base::RealClock();
};

// True when the request names no foreign Origin and its Host is 127.0.0.1, localhost or the
// tunnel address with the port the request came in on.
[[nodiscard]] bool IsOwnSite(const webServer::RequestContext& rc, const AuthSettings& settings);

// Group middleware: a loopback client of our own site passes; any other needs a valid token in
// the query `token` or else the whole Authorization header, or gets 401 {"status": false,
// "err_message": "Unauthorized"}.
[[nodiscard]] webServer::Handler AuthTokenRequired(std::shared_ptr<const AuthSettings> settings);

// For the engine's upgrades: one that carries a foreign Origin needs a valid query `token`, else
// 403; one with no Origin (a tool, not a page) passes.
[[nodiscard]] webServer::Handler WebSocketOriginCheck(std::shared_ptr<const AuthSettings> settings);

}  // namespace zerla::middleware
