/*
 * Writes the limits of five services and their seven protocols into a scaling limit configuration.
 * Rows are built by Streams, given an increase by Scaled where they are to grow, and gathered in
 * one table that a single loop stores. Peer rows have no increase, so they keep their base values.
 */
#include "p2p-stack/config/service_limits.h"

#include <initializer_list>

namespace p2p {
namespace {

using resource_manager::BaseLimit;
using resource_manager::BaseLimitIncrease;
using resource_manager::kMiB;

// 8 GiB and 512 KiB: in effect no per-peer memory bound on identify and ping.
constexpr int64_t kLargePeerMemory = 8'590'458'880;

// A row of its streams and memory; the connection and descriptor fields stay 0.
struct Row {
  BaseLimit base;
  BaseLimitIncrease increase;
};
constexpr Row Streams(int32_t total, int32_t in, int32_t out, int64_t memory) {
  return Row{.base = BaseLimit(total, in, out, 0, 0, 0, 0, memory), .increase = {}};
}
// Works on its own copy of the row, so the base stays as given and the increase starts from zero.
constexpr Row Scaled(Row row, int32_t total, int32_t in, int32_t out, int64_t memory) {
  row.increase = BaseLimitIncrease{
      .Streams = total, .StreamsInbound = in, .StreamsOutbound = out, .Memory = memory};
  return row;
}

// One service and the protocols it serves; each protocol gets the same two rows.
struct ServiceLimits {
  const char* service;
  // A view of an array that lives as long as the `services` table built from the braces. Copying a
  // ServiceLimits out of that function would leave it dangling.
  std::initializer_list<const char*> protocols;
  Row service_row;
  Row service_peer;
  Row protocol_row;
  Row protocol_peer;
};

}  // namespace

void SetDefaultServiceLimits(resource_manager::ScalingLimitConfig& cfg) {
  const Row identify = Scaled(Streams(128, 64, 64, 4 * kMiB), 128, 64, 64, 4 * kMiB);
  const Row ping = Scaled(Streams(64, 64, 64, 4 * kMiB), 64, 64, 64, 4 * kMiB);
  // Inbound 2 and outbound 3 add up to 5, above the total of 4, so one peer cannot fill both
  // directions at once.
  const Row ping_peer = Streams(4, 2, 3, kLargePeerMemory);
  const Row autonat = Scaled(Streams(64, 64, 64, 4 * kMiB), 4, 4, 4, 2 * kMiB);
  const Row holepunch = Scaled(Streams(64, 32, 32, 4 * kMiB), 16, 8, 8, 4 * kMiB);
  const Row small_peer = Streams(2, 2, 2, kMiB);
  const ServiceLimits services[] = {
      {"libp2p.identify",
       {"/ipfs/id/1.0.0", "/ipfs/id/push/1.0.0"},
       identify,
       Streams(32, 16, 16, kMiB),
       identify,
       Streams(32, 16, 16, kLargePeerMemory)},
      {"libp2p.ping", {"/ipfs/ping/1.0.0"}, ping, ping_peer, ping, ping_peer},
      {"libp2p.autonat", {"/libp2p/autonat/1.0.0"}, autonat, small_peer, autonat, small_peer},
      {"libp2p.holepunch", {"/libp2p/dcutr"}, holepunch, small_peer, holepunch, small_peer},
      {"libp2p.relay/v2",
       {"/libp2p/circuit/relay/0.2.0/hop", "/libp2p/circuit/relay/0.2.0/stop"},
       Scaled(Streams(256, 256, 256, 16 * kMiB), 256, 256, 256, 16 * kMiB),
       Streams(64, 64, 64, kMiB),
       Scaled(Streams(640, 640, 640, 16 * kMiB), 640, 640, 640, 16 * kMiB),
       Streams(128, 128, 128, 32 * kMiB)},
  };
  // Each service yields two entries and each protocol two more, so identify with its two protocols
  // stores six.
  for (const ServiceLimits& s : services) {
    cfg.AddServiceLimit(s.service, s.service_row.base, s.service_row.increase);
    cfg.AddServicePeerLimit(s.service, s.service_peer.base, s.service_peer.increase);
    for (const char* proto : s.protocols) {
      cfg.AddProtocolLimit(proto, s.protocol_row.base, s.protocol_row.increase);
      cfg.AddProtocolPeerLimit(proto, s.protocol_peer.base, s.protocol_peer.increase);
    }
  }
}

}  // namespace p2p
