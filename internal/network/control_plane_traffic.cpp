/*
 * Turns a reader of the controller link's bit rates into a provider of byte rates, and registers
 * that provider for "cp-tun0".
 */
#include "internal/network/control_plane_traffic.h"

#include <utility>

namespace zerla::network {

namespace {

// The link status counts bits; the series shows bytes.
constexpr double kBitsToBytes = 0.125;

}  // namespace

TrafficProvider ControlPlaneTrafficProvider(ControllerLinkReader reader) {
  return [reader = std::move(reader)]() -> std::pair<double, double> {
    std::optional<ControllerLinkRates> rates = reader();
    // A provider has to return a pair, so a missing link shows up as a zero sample, not a gap.
    if (!rates) return {0, 0};
    return {rates->tx_per_sec * kBitsToBytes, rates->rx_per_sec * kBitsToBytes};
  };
}

void RegisterControlPlaneTrafficProvider(ControllerLinkReader reader) {
  RegisterTrafficProvider("cp-tun0", ControlPlaneTrafficProvider(std::move(reader)));
}

}  // namespace zerla::network
