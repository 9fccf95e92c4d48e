#pragma once

// The data-plane API's routes, for the route table to mount.

#include <memory>

#include "api/features/dataplane/handlers.h"
#include "internal/webServer/engine.h"

namespace zerla::features::dataplane {

// On `group`, a group at /api/v1/dataplane: the hole-punch feed, then `token_check`, then the
// other 42 routes behind it, the status feed among them. The handlers share `api`.
void RegisterDataPlaneRoutes(webServer::RouteGroup group, const webServer::Handler& token_check,
                             std::shared_ptr<DataPlaneAPI> api);
// On `group`, a second group at /api/v1/dataplane without the token check: the portal login.
void RegisterPortalRoutes(webServer::RouteGroup group, std::shared_ptr<DataPlaneAPI> api);

}  // namespace zerla::features::dataplane
