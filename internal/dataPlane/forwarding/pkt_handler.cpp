// The TUN reader: one packet at a time from the device to its neighbour's queue.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/select.h"
#include "internal/dataPlane/forwarding/data_plane.h"
#include "internal/dataPlane/forwarding/dns_rewrite.h"
#include "internal/dataPlane/forwarding/forwarding_rules.h"
#include "internal/dataPlane/forwarding/plane_log.h"

namespace zerla::forwarding {

namespace {

using std::chrono::milliseconds;

// A device that keeps failing is tried again after a pause that doubles up to the bound, so a
// broken device costs no busy core; the first failure is retried at once.
constexpr base::Duration kFirstBackoff = milliseconds(1);
constexpr base::Duration kMaxBackoff = milliseconds(100);

constexpr size_t kIpv4HeaderMin = 20;

}  // namespace

void DataPlane::pktHandler(const base::Context& ctx) {
  // The reader's own texts: their capacity serves every packet.
  std::string key;
  std::string peer;
  base::Duration backoff{0};
  bool failed_before = false;
  while (!ctx.IsDone()) {
    base::Buffer buffer = PacketPool.Get();
    auto n = Device->Read(ctx, buffer.Data());
    if (!n) {
      PacketPool.Put(std::move(buffer));
      if (ctx.IsDone()) break;
      if (failed_before) {
        backoff = std::clamp(backoff * 2, kFirstBackoff, kMaxBackoff);
        base::Select(ctx).OnDeadline(clock_, clock_.Now() + backoff, [] {}).Wait();
      }
      failed_before = true;
      continue;
    }
    failed_before = false;
    backoff = base::Duration(0);
    HandleRead(std::move(buffer), *n, key, peer);
  }
  Log("pkt_handler").Debug("Exiting packet handler");
}

void DataPlane::HandleRead(base::Buffer buffer, size_t n, std::string& key, std::string& peer) {
  auto drop = [&](DropReason reason) {
    Drops.Add(reason);
    PacketPool.Put(std::move(buffer));
  };
  std::span<uint8_t> packet = buffer.Data().first(std::min(n, buffer.Len()));
  // The tunnel carries IPv4 only; anything shorter than its header holds no destination.
  if (packet.size() < kIpv4HeaderMin || (packet[0] >> 4) != 4) return drop(DropReason::kNotIPv4);

  uint32_t dst = (uint32_t{packet[16]} << 24) | (uint32_t{packet[17]} << 16) |
                 (uint32_t{packet[18]} << 8) | uint32_t{packet[19]};
  char dst_buf[16];
  auto end = fmt::format_to_n(dst_buf, sizeof dst_buf, "{}.{}.{}.{}", packet[16], packet[17],
                              packet[18], packet[19]);
  std::string_view dst_text(dst_buf, end.out);

  std::shared_ptr<const cfg::ForwardingRuleList> rules = RuleTable.load();
  std::optional<std::string> rule_hop = LookupTable(*rules, packet);
  std::shared_ptr<const std::string> route_to_exit = RouteToExit.load();
  std::shared_ptr<const SubnetList> exit_subnets = RouteSubnetToExitList.load();
  switch (PktHdlPeerTable.Choose(rule_hop ? &*rule_hop : nullptr, dst_text, dst, *route_to_exit,
                                 *exit_subnets, key, peer)) {
    case NextHopTable::Outcome::kFound:
      break;
    case NextHopTable::Outcome::kNoNextHop:
      return drop(DropReason::kNoNextHop);
    case NextHopTable::Outcome::kOutsideExitList:
      return drop(DropReason::kOutsideExitList);
  }

  // A user rule chose this hop on purpose: its DNS traffic goes where the rule says.
  if (!rule_hop && !route_to_exit->empty() && key == *route_to_exit) {
    std::shared_ptr<const std::string> dns = DNS.load();
    if (!dns->empty()) rewriteDNSDestination(packet, *dns);
  }

  const auto size = static_cast<int64_t>(packet.size());
  std::shared_ptr<flowQueue> queue = FindNeighbourQueue(peer);
  std::shared_ptr<Notification> wake;
  {
    std::shared_lock lock(PktHandlerChansMux);
    if (auto it = PktHandlerChans.find(peer); it != PktHandlerChans.end()) wake = it->second;
  }
  if (!wake || !queue) {
    safeSendLinkStatus(LinkStatusChan, peer, size, 0);
    return drop(DropReason::kNoPacketTask);
  }

  PktPtr pkt = PktDataPool->Get();
  pkt->PeerId.assign(peer);
  pkt->Plen = static_cast<int>(packet.size());
  pkt->Packet = packet;
  pkt->BufPtr = std::move(buffer);
  PktPtr refused;
  bool was_empty = false;
  {
    std::unique_lock lock(queue->mu);
    queue->routedBytes += size;  // reported by the packet task, lost packets included
    was_empty = queue->count() == 0;
    refused = queue->push(std::move(pkt));
  }
  if (refused) Drops.Add(DropReason::kRingOverflow, 2);  // the oldest and this one
  refused.reset();
  // The task takes packets until it finds the queue empty: only the first of a run needs a wake.
  if (was_empty) safeSend(*wake);
}

}  // namespace zerla::forwarding
