/*
 * Serves the agent's identification as JSON: RegisterSystemRoutes binds GetSystemInfo to GET
 * /info, and each request builds a SystemInfo from constants and hands it to Answer, so no state
 * of the plane is read.
 */
#include "api/features/system/system_info.h"

#include "api/features/answer.h"

namespace zerla::features::system {

void to_json(nlohmann::ordered_json& j, const SystemInfo& r) {
  j = nlohmann::ordered_json{{"system_model", r.system_model},
                             {"version", r.version},
                             {"mode", r.mode},
                             {"status", r.status}};
}

SystemInfo GetSystemInfoOutput() {
  return {.system_model = "ZerlaAgent", .version = "1.1.2", .mode = "zerla-agent", .status = true};
}

void GetSystemInfo(webServer::RequestContext& rc) { Answer(rc, GetSystemInfoOutput()); }

void RegisterSystemRoutes(webServer::RouteGroup group) { group.GET("/info", GetSystemInfo); }

}  // namespace zerla::features::system
