/*
 * Passes the action on to a kernel route host, which it obtains on each call for the link
 * `kTunName`.
 */
#include "internal/dataPlane/agentToAgent/default_route.h"

#include <string>

#include "internal/dataPlane/forwarding/route_host.h"

namespace zerla::agentToAgent {

base::Result<void> SetupDefaultRoute(const tun::TUN& tun, std::string_view action) {
  return forwarding::KernelRouteHost(tun, std::string(kTunName))->SetupDefaultRoute(action);
}

}  // namespace zerla::agentToAgent
