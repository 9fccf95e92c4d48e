#pragma once

// The dashboard's route: GET /get of the group at /api/v1/dashboards, answering InfoOutput.

#include "base/clock.h"
#include "internal/webServer/engine.h"

namespace zerla::features::dashboard {

// The answer takes one second of `clock` (the CPU sample); `clock` outlives the route.
void Info(webServer::RequestContext& rc, base::Clock& clock);

void RegisterDashboardRoutes(webServer::RouteGroup group, base::Clock& clock = base::RealClock());

}  // namespace zerla::features::dashboard
