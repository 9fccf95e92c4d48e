#pragma once

// The daemon's two management servers. Both share one engine, whose routes are in place before
// either starts; RunHttp adds the portal fallback to it, so it starts first.
// Threading: as Server. A start failure is for the caller to report (the daemon logs it fatal
// and exits 1 after its stop); no server task ends the process.

#include <memory>
#include <string>
#include <string_view>

#include "api/features/data_plane_operations.h"
#include "base/chan.h"
#include "base/result.h"
#include "internal/webServer/engine.h"
#include "internal/webServer/server.h"
#include "internal/webServer/settings.h"

namespace zerla::webServer {

// The process-wide, unbuffered port-change channels; the configuration save is their only
// sender, and a send waits until the server's port-change task takes it.
[[nodiscard]] base::Chan<std::string>& HttpPortChan();
[[nodiscard]] base::Chan<std::string>& HttpsPortChan();

// Installs the portal fallback on `engine` and serves it on 127.0.0.1:`port` ("none": not until
// a port change), with the portal-only listener at the node's tunnel address (from the store,
// unless options.portal_address says otherwise) and the server's port. Fails with
// "Failed to start listener: …". `engine`, `ops` and `port_changes` outlive the server.
[[nodiscard]] base::Result<std::unique_ptr<Server>> RunHttp(
    Engine& engine, features::DataPlaneOperations& ops, std::string_view port,
    ServerOptions options = {}, base::Chan<std::string>& port_changes = HttpPortChan());

// Serves `engine` over TLS 1.3 on 127.0.0.1:`port`. A certificate or key that cannot be read is
// logged and leaves every handshake failing; the HTTP server is not affected.
[[nodiscard]] base::Result<std::unique_ptr<Server>> RunHttps(
    const Engine& engine, const Settings& settings, std::string_view port,
    ServerOptions options = {}, base::Chan<std::string>& port_changes = HttpsPortChan());

}  // namespace zerla::webServer
