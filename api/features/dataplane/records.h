#pragma once

// The bodies and answers of the data-plane API that no operation of the data plane has of its
// own. Reading, a missing key leaves its field at the zero value; a value of the wrong type, or a
// body that is no object, is a decode error. Answer records end with `status`.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/dataPlane/agentToAgent/records.h"
#include "internal/dataPlane/dataPlane/node_management_end_devices.h"
#include "internal/dataPlane/service/service.h"

namespace zerla::features::dataplane {

struct SelfOwnRelayAddrsInput {
  std::vector<std::string> multi_addrs{};
  int64_t rate_limit_mbps = 0;
};
struct RouteSubnetToExitInput {
  std::vector<std::string> subnet{};
};
struct ServicesOutput {
  std::vector<service::Service> services{};
  bool status = false;
};
struct MTUInput {
  int64_t mtu = 0;
};
struct MTUOutput {
  int64_t mtu = 0;
  bool status = false;
};
struct TunnelModeInput {
  std::string mode{};
};
struct TunnelModeOutput {
  std::string mode{};
  bool status = false;
};
struct SNATOutput {
  bool enable = false;
  bool status = false;
};
struct SubnetListOutput {
  std::vector<std::string> list{};
  bool status = false;
};
struct EndDeviceListOutput {
  std::vector<dataPlane::EndDevice> list{};
  bool status = false;
};
struct ExitNodeListOutput {
  std::vector<agentToAgent::ExitNode> list{};
  bool status = false;
};

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(SelfOwnRelayAddrsInput, multi_addrs,
                                                rate_limit_mbps)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(RouteSubnetToExitInput, subnet)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(MTUInput, mtu)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(MTUOutput, mtu, status)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(TunnelModeInput, mode)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(TunnelModeOutput, mode, status)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(SNATOutput, enable, status)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(SubnetListOutput, list, status)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(EndDeviceListOutput, list, status)

// Keys in field order; the services and exit nodes have ordered forms only.
void to_json(nlohmann::ordered_json& j, const ServicesOutput& r);
void to_json(nlohmann::ordered_json& j, const ExitNodeListOutput& r);

}  // namespace zerla::features::dataplane
