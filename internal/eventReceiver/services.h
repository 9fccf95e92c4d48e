#pragma once

// What the event dispatcher reaches outside itself: the live data plane, the control plane, the
// service status and the data-plane management. The daemon installs them at start-up; until
// then (and in other processes) every event that needs one answers with an "error".
// Threading: SetEventServices and CurrentEventServices are thread-safe; the installed objects
// are called from any number of connection threads at once and guard their own state.

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zerla::eventReceiver {

// The handlers of the live data plane. Each takes the event's payload as decoded (any JSON
// value) and returns the reply: {} on success, {"error": text} on failure, the status object
// for EventGetStatus.
class DataPlaneEvents {
 public:
  virtual ~DataPlaneEvents() = default;
  virtual nlohmann::json EventAddForwardingRule(const nlohmann::json& data) = 0;
  virtual nlohmann::json EventExitNode(const nlohmann::json& data) = 0;
  virtual nlohmann::json EventGetStatus(const nlohmann::json& data) = 0;
  virtual nlohmann::json EventNewJoinedPeer(const nlohmann::json& data) = 0;
  virtual nlohmann::json EventRemoveForwardingRule(const nlohmann::json& data) = 0;
  virtual nlohmann::json EventRemoveJoinedPeer(const nlohmann::json& data) = 0;
  virtual nlohmann::json EventRouteToExitNode(const nlohmann::json& data) = 0;
  virtual nlohmann::json EventUpdateTunAddr(const nlohmann::json& data) = 0;
};

// A status query (the control plane's link status, the service status): the status object,
// without "error"; the payload is ignored.
class StatusSource {
 public:
  virtual ~StatusSource() = default;
  virtual nlohmann::json EventGetStatus(const nlohmann::json& data) = 0;
};

struct EventServices {
  // The data-plane management's SetStatus (action "enable" / "disable", boot flag).
  std::function<base::Result<void>(const std::string& action, bool boot)> set_data_plane_status{};
  // CurrentDataPlane; null while none exists.
  std::function<std::shared_ptr<DataPlaneEvents>()> current_data_plane{};
  // CurrentControlPlane; null while none exists.
  std::function<std::shared_ptr<StatusSource>()> current_control_plane{};
  // The service status.
  std::shared_ptr<StatusSource> service_status{};
};

// Replaces the installed services for every later event; events in flight keep the old ones.
void SetEventServices(EventServices services);
[[nodiscard]] std::shared_ptr<const EventServices> CurrentEventServices();

}  // namespace zerla::eventReceiver
