#pragma once

// What the management operations share: the awaited local events and the reload of Peers.
// Internal to this folder.

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "internal/dataPlane/forwarding/data_plane.h"
#include "internal/logger/logger.h"

namespace zerla::dataPlane {

// Sends `event` with `data` and waits for the reply; a failure is logged at debug level as
// `failed` (its "{}" the failure's message) and returned.
[[nodiscard]] base::Result<void> SendPlaneEvent(const logger::EntryBuilder& log,
                                                std::string_view event, const nlohmann::json& data,
                                                std::string_view failed);

// "DP-RouteToExitNode" "disable" with the live LAN list.
[[nodiscard]] nlohmann::json RouteToExitOff(const forwarding::DataPlane& dp);

// The current plane, or kNoDataPlane.
[[nodiscard]] base::Result<std::shared_ptr<forwarding::DataPlane>> LivePlane();

}  // namespace zerla::dataPlane
