/*
 * Builds a flow key from fixed offsets of an IPv4 packet and folds it to 32 bits.
 */
#include "internal/dataPlane/forwarding/flow_key.h"

#include <algorithm>

#include <xxhash.h>

namespace zerla::forwarding {

namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;

}  // namespace

std::optional<FlowKey> getFlowKey(base::ByteSpan packet) {
  if (packet.size() < 20) return std::nullopt;
  // Zeroed first, so packets without ports leave bytes 8-11 at 0 and share one hash per address
  // pair and protocol.
  FlowKey key{};
  std::copy_n(packet.begin() + 12, 8, key.begin());
  uint8_t protocol = packet[9];
  if ((protocol == kTcp || protocol == kUdp) && packet.size() > 23) {
    std::copy_n(packet.begin() + 20, 4, key.begin() + 8);
  }
  key[12] = protocol;
  return key;
}

uint32_t hash(const FlowKey& key) {
  return static_cast<uint32_t>(XXH64(key.data(), key.size(), 0));
}

}  // namespace zerla::forwarding
