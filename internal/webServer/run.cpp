/*
 * Prepares the options that make a Server the HTTP or the HTTPS one, then starts it. Only the HTTP
 * server gets the portal: a second engine for the tunnel address, and a callback that supplies
 * that address.
 */
#include "internal/webServer/run.h"

#include <utility>

#include "internal/dataPlane/cfg/own_cfg.h"
#include "internal/logger/logger.h"
#include "internal/webServer/portal.h"

namespace zerla::webServer {

namespace {

// The node's tunnel address from the store, as the portal redirect names it.
std::string NodeTunnelAddress() {
  // Without a configuration the empty address keeps the portal listener closed until a later check
  // finds one.
  auto own = cfg::GetCfg();
  if (!own) return "";
  return own->IpAddr.substr(0, own->IpAddr.find('/'));
}

}  // namespace

base::Chan<std::string>& HttpPortChan() {
  static base::Chan<std::string> chan(0);
  return chan;
}

base::Chan<std::string>& HttpsPortChan() {
  static base::Chan<std::string> chan(0);
  return chan;
}

base::Result<std::unique_ptr<Server>> RunHttp(Engine& engine, features::DataPlaneOperations& ops,
                                              std::string_view port, ServerOptions options,
                                              base::Chan<std::string>& port_changes) {
  engine.NoRoute(PortalFallback(ops));
  // Shared ownership lets the engine live on in the options the server keeps, after this function
  // returns.
  auto portal = std::make_shared<Engine>(engine.GetMode());
  BuildPortalRouter(*portal, ops);
  options.name = "HTTP";
  options.function = "run_http";
  options.https = false;
  options.portal_engine = std::move(portal);
  if (!options.portal_address) options.portal_address = NodeTunnelAddress;
  return Server::Start(engine, port, port_changes, std::move(options));
}

base::Result<std::unique_ptr<Server>> RunHttps(const Engine& engine, const Settings& settings,
                                               std::string_view port, ServerOptions options,
                                               base::Chan<std::string>& port_changes) {
  options.name = "HTTPS";
  options.function = "run_https";
  options.https = true;
  options.portal_engine = nullptr;
  auto certificate = LoadHttpsCredentials(settings);
  if (certificate) {
    options.tls = std::move(*certificate);
  } else {
    // The start goes on without credentials, so the port is still bound and port changes are still
    // followed.
    logger::WithFields({{"module", "webserver"}, {"function", "run_https"}})
        .Error("HTTPS certificate: {}", certificate.error().Message());
  }
  return Server::Start(engine, port, port_changes, std::move(options));
}

}  // namespace zerla::webServer
