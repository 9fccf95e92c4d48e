/*
 * Answers GET /get with the record DashboardInfo returns, calling it afresh for each request with
 * the clock the route captured by reference.
 */
#include "api/features/dashboard/routes.h"

#include "api/features/answer.h"
#include "internal/dashboard/dashboard.h"

namespace zerla::features::dashboard {

void Info(webServer::RequestContext& rc, base::Clock& clock) {
  features::Answer(rc, zerla::dashboard::DashboardInfo(clock));
}

void RegisterDashboardRoutes(webServer::RouteGroup group, base::Clock& clock) {
  group.GET("/get", [&clock](webServer::RequestContext& rc) { Info(rc, clock); });
}

}  // namespace zerla::features::dashboard
