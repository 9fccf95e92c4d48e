#pragma once

// The payload records of the agent-to-agent exchange, also the bodies and answers of the
// management API's exit-node, LAN-sharing, route-to-exit and rename operations. JSON forms have
// exactly the keys of their fields; reading, a missing or null key (an empty array may come as
// null) leaves the field at its zero value, unknown keys are ignored, and a value of the wrong
// type, or a record that is no object, is a decode error.

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/result.h"
#include "internal/dataPlane/cfg/records.h"

namespace zerla::agentToAgent {

using cfg::DeviceInfo;
using cfg::ExitNode;
using cfg::LANSubnet;

struct ExitNodeModeInput {
  bool enable = false;
  bool operator==(const ExitNodeModeInput&) const = default;
};
struct ExitNodeModeOutput {
  bool enable = false;
  bool status = false;
  bool operator==(const ExitNodeModeOutput&) const = default;
};
struct LANSubnetSharingInput {
  bool enable = false;
  std::vector<LANSubnet> list{};
  bool operator==(const LANSubnetSharingInput&) const = default;
};
struct LANSubnetSharingOutput {
  bool enable = false;
  std::vector<LANSubnet> list{};
  bool status = false;
  bool operator==(const LANSubnetSharingOutput&) const = default;
};
struct RouteToExitInput {
  bool enable = false;
  ExitNode exit_node{};
  std::vector<std::string> subnets{};
  bool operator==(const RouteToExitInput&) const = default;
};
struct RouteToExitOutput {
  bool enable = false;
  ExitNode exit_node{};
  std::vector<std::string> subnets{};
  bool status = false;
  bool operator==(const RouteToExitOutput&) const = default;
};
struct RenameInput {
  std::string device_name{};
  bool operator==(const RenameInput&) const = default;
};
struct Output {
  bool status = false;
  bool operator==(const Output&) const = default;
};
// What every agent tells its neighbours about itself.
struct AgentToAgentInfo {
  std::string id{};  // the sender's peer ID
  DeviceInfo device_info{};
  ExitNodeModeInput exit_node_mode{};
  LANSubnetSharingInput lan_subnet_sharing{};
  RouteToExitInput route_to_exit{};
  bool operator==(const AgentToAgentInfo&) const = default;
};

#define ZERLA_A2A_RECORDS(X) \
  X(ExitNodeModeInput)       \
  X(ExitNodeModeOutput)      \
  X(LANSubnetSharingInput)   \
  X(LANSubnetSharingOutput)  \
  X(RouteToExitInput) X(RouteToExitOutput) X(RenameInput) X(Output) X(AgentToAgentInfo)

#define ZERLA_A2A_DECLARE_JSON(Record)              \
  void to_json(nlohmann::json& j, const Record& r); \
  void from_json(const nlohmann::json& j, Record& r);
ZERLA_A2A_RECORDS(ZERLA_A2A_DECLARE_JSON)
#undef ZERLA_A2A_DECLARE_JSON

// The JSON text of a record, as a message's `data` carries it.
template <typename R>
[[nodiscard]] base::Bytes EncodeRecord(const R& record) {
  // Bytes that are not UTF-8 (a stored name, say) are replaced rather than thrown over.
  const std::string text =
      nlohmann::json(record).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return base::Bytes(text.begin(), text.end());
}

// A record from a message's `data`; fails when there is none or it does not decode.
template <typename R>
[[nodiscard]] base::Result<R> DecodeRecord(const std::optional<base::Bytes>& data) {
  if (!data) return std::unexpected(base::Error("no payload"));
  nlohmann::json j = nlohmann::json::parse(data->begin(), data->end(), nullptr, false);
  if (j.is_discarded()) return std::unexpected(base::Error("payload is not JSON"));
  try {
    return j.get<R>();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(base::Error(fmt::format("payload: {}", e.what())));
  }
}

}  // namespace zerla::agentToAgent
