/*
 * Delivers log entries to the controller over HTTP: the shipper made here pops the process queue
 * and hands each entry to sendLogToController, which posts it on the shipper's thread.
 */
#include "internal/logger/send_log.h"

#include <fmt/format.h>

#include "internal/controller/state.h"
#include "internal/util/api2struct.h"
#include "internal/util/json.h"

namespace zerla::logger {
namespace {

constexpr const char* kControllerTunnelAddress = "100.64.0.1";
constexpr const char* kControllerPort = "8080";
constexpr base::Duration kPostTimeout = std::chrono::seconds(10);

}  // namespace

std::string LogIntakeURL() {
  return fmt::format("http://{}:{}/api/v1/logs/create", kControllerTunnelAddress, kControllerPort);
}

void sendLogToController(const LogEntery& entry) {
  // Checked at each entry, so while disconnected the queue still drains and no post has to run
  // into its time-out.
  if (!controller::ControllerConnected.load()) return;
  std::string body = util::EncodeJSON(nlohmann::ordered_json::array({entry}));
  (void)util::APIRequest("POST", LogIntakeURL(), std::move(body), kPostTimeout);
}

std::unique_ptr<LogShipper> StartLogShipper() {
  return std::make_unique<LogShipper>(ProcessLogQueue(), sendLogToController);
}

}  // namespace zerla::logger
