#pragma once

// The agent's fixed identification: GET /info of the group at /api/v1/system.

#include <string>

#include <nlohmann/json.hpp>

#include "internal/webServer/engine.h"

namespace zerla::features::system {

struct SystemInfo {
  std::string system_model{};  // "system_model"
  std::string version{};       // "version"
  std::string mode{};          // "mode"
  bool status = false;         // "status"
};
void to_json(nlohmann::ordered_json& j, const SystemInfo& r);

// The build's constants.
[[nodiscard]] SystemInfo GetSystemInfoOutput();

void GetSystemInfo(webServer::RequestContext& rc);

void RegisterSystemRoutes(webServer::RouteGroup group);

}  // namespace zerla::features::system
