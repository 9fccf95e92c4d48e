#pragma once

#include <functional>
#include <optional>

#include "internal/network/traffic.h"

namespace zerla::network {

// The current rates of the control plane's link to the controller, as its link status holds them.
struct ControllerLinkRates {
  double tx_per_sec = 0;
  double rx_per_sec = 0;
};

// Reads the controller link's rates; nullopt while the control plane does not exist, is not
// running or holds no link status for the controller. Must only read.
using ControllerLinkReader = std::function<std::optional<ControllerLinkRates>()>;

// The "cp-tun0" provider: the controller link's rates times 0.125 (transmitted first), zeros
// while `reader` has none.
[[nodiscard]] TrafficProvider ControlPlaneTrafficProvider(ControllerLinkReader reader);

// Registers ControlPlaneTrafficProvider(reader) under "cp-tun0"; the daemon calls it before it
// starts the "cp-tun0" recorder.
void RegisterControlPlaneTrafficProvider(ControllerLinkReader reader);

}  // namespace zerla::network
