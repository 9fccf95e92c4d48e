/*
 * Helpers that the management operations use to reach the running plane and the local event
 * socket, turning a refused event or an absent plane into an error the caller can return.
 */
#include "internal/dataPlane/dataPlane/node_management_events.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/dataPlane/cfg/peers.h"
#include "internal/dataPlane/dataPlane/lifecycle.h"
#include "internal/dataPlane/dataPlane/node_management.h"
#include "internal/eventSender/send_event.h"

namespace zerla::dataPlane {

base::Result<void> SendPlaneEvent(const logger::EntryBuilder& log, std::string_view event,
                                  const nlohmann::json& data, std::string_view failed) {
  auto sent = eventSender::SendEvent({{"event", event}, {"data", data}});
  if (!sent.error) return {};
  log.Debug(fmt::runtime(failed), sent.error->Message());
  return std::unexpected(*sent.error);
}

nlohmann::json RouteToExitOff(const forwarding::DataPlane& dp) {
  // The pointer is loaded once, so the null test and the copy use the same list even when another
  // thread stores a new one meanwhile; null gives an empty array.
  auto lan = dp.MasqueradeSubnet.load();
  return {{"action", "disable"},
          {"masqueradeSubnet", lan ? *lan : std::vector<std::string>{}},
          {"routeToExit", ""},
          {"dns", ""}};
}

base::Result<std::shared_ptr<forwarding::DataPlane>> LivePlane() {
  if (auto dp = CurrentDataPlane()) return dp;
  return std::unexpected(base::Error(std::string(kNoDataPlane)));
}

}  // namespace zerla::dataPlane
