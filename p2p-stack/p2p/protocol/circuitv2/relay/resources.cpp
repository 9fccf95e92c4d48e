/*
 * Builds the default relay budget and converts a connection's limit into its wire message.
 */
#include "p2p-stack/p2p/protocol/circuitv2/relay/resources.h"

#include <chrono>

namespace p2p::relay {

Resources DefaultResources() { return Resources{.Limit = std::make_shared<RelayLimit>()}; }

std::optional<::circuit::pb::Limit> LimitMessage(const RelayLimit* limit) {
  if (limit == nullptr) return std::nullopt;
  ::circuit::pb::Limit msg;
  // The cast drops the fraction: 2999 ms becomes 2, and less than a second becomes 0.
  msg.set_duration(static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(limit->Duration).count()));
  msg.set_data(static_cast<uint64_t>(limit->Data));
  return msg;
}

}  // namespace p2p::relay
