#include "internal/dataPlane/forwarding/neighbours.h"

#include <mutex>
#include <regex>
#include <shared_mutex>

#include "internal/dataPlane/cfg/single_values.h"
#include "internal/dataPlane/forwarding/data_plane.h"
#include "internal/dataPlane/forwarding/link_monitor.h"
#include "internal/dataPlane/forwarding/receivers.h"
#include "internal/dataPlane/forwarding/senders.h"
#include "internal/dataPlane/tool/host_files.h"
#include "p2p-stack/core/peer/peer_id.h"

namespace zerla::forwarding {

std::vector<std::string> LanSubnets(std::string_view lan) {
  static const std::regex kSubnet(R"(\b(\d{1,3}\.){3}0/\d{1,2}\b)", std::regex::ECMAScript);
  std::vector<std::string> out;
  for (std::cregex_iterator it(lan.data(), lan.data() + lan.size(), kSubnet), end; it != end;
       ++it) {
    out.push_back(it->str());
  }
  return out;
}

std::string TunnelAddress(std::string_view ip_addr) {
  return std::string(ip_addr.substr(0, ip_addr.find('/')));
}

namespace {

// The neighbour's queue, taken out of PktHandlerQueue, with its packets released.
void DeleteQueue(DataPlane& dp, const std::string& peer_id) {
  std::unique_lock lock(dp.PktHandlerQueueMux);
  auto it = dp.PktHandlerQueue.find(peer_id);
  if (it == dp.PktHandlerQueue.end()) return;
  std::shared_ptr<flowQueue> queue = std::move(it->second);
  dp.PktHandlerQueue.erase(it);
  std::unique_lock queue_lock(queue->mu);
  while (PktPtr pkt = queue->take()) cleanupPktData(std::move(pkt));
}

}  // namespace

base::Result<std::vector<std::string>> DataPlane::NewJoinedPeer(const cfg::PeerCfg& peer) {
  // A second packet task and datagram receiver beside the first would have no owner.
  if (auto joined = joined_.Load(peer.Id)) (void)RemoveJoinedPeer(*joined);

  std::vector<std::string> subnets = LanSubnets(peer.LAN);
  // Forwarding is the kernel's switch for the neighbour's LAN traffic; without it the join still
  // serves the tunnel address.
  if (!subnets.empty()) (void)tool::EnableIPForwarding();

  const std::string tunnel = TunnelAddress(peer.IpAddr);
  RevLookup.Store(peer.Id, tunnel);
  auto id = p2p::peer::Decode(peer.Id);
  if (!id) {
    // The stream receiver would otherwise take this text for a joined neighbour's.
    RevLookup.Delete(peer.Id);
    return std::unexpected(id.error());
  }
  const std::string id_text = id->String();
  PeerTable.Store(tunnel, id_text);
  PktHdlPeerTable.Update([&](NextHopTable::Map& map) { map[tunnel] = peer.Id; });

  SetupLinkStatus(*this, kLinkAdd, peer.Id,
                  ::zerla::forwarding::LinkStatus{.Status = std::string(kLinkOffline)});

  // The join makes the queue and hands it to its task: a task that starts after a leave and a
  // new join can never take the new task's packets.
  std::shared_ptr<flowQueue> queue = NeighbourQueue(peer.Id);
  auto wake = std::make_shared<Notification>(1);
  // Raised from the start: the reader wakes the task only when it finds the queue empty, so the
  // task first takes whatever reached the queue before it ran.
  safeSend(*wake);
  {
    std::unique_lock lock(PktHandlerChansMux);
    PktHandlerChans[peer.Id] = wake;
  }
  Go("peer-task", [this, wake, queue, peer_id = peer.Id](const base::Context& ctx) {
    if (!wake->IsClosed()) pktHandlerForPeer(wake, queue, peer_id, ctx);
  });

  if (TunnelMode == cfg::kLowLatency) {
    auto [datagram_ctx, cancel] = base::WithCancel(Ctx);
    DatagramPeerCancelTable.Store(peer.Id, cancel);
    Go("dp-datagram", [this, datagram_ctx, peer_id = peer.Id](const base::Context&) {
      DatagramHandler(*this, peer_id, datagram_ctx);
    });
  }

  for (const std::string& subnet : subnets) PeerTable.Store(subnet, id_text);
  PktHdlPeerTable.Update([&](NextHopTable::Map& map) {
    for (const std::string& subnet : subnets) map[subnet] = peer.Id;
  });
  joined_.Store(peer.Id, peer);

  SetDisableLinkTimer(peer.Id);
  return subnets;
}

base::Result<void> DataPlane::RemoveJoinedPeer(const cfg::PeerCfg& peer) {
  std::unique_lock route_lock(SetSubnetRouteMux);
  std::vector<std::string> subnets = LanSubnets(peer.LAN);
  RevLookup.Delete(peer.Id);
  joined_.Delete(peer.Id);

  const std::string tunnel = TunnelAddress(peer.IpAddr);
  PeerTable.Delete(tunnel);
  PktHdlPeerTable.Update([&](NextHopTable::Map& map) { map.erase(tunnel); });

  DeleteQueue(*this, peer.Id);
  // After RevLookup: no hand-off can start a new sending task for the neighbour.
  StopSender(*this, peer.Id);

  SetupLinkStatus(*this, kLinkRemove, peer.Id);

  std::shared_ptr<Notification> wake;
  {
    std::shared_lock lock(PktHandlerChansMux);
    if (auto it = PktHandlerChans.find(peer.Id); it != PktHandlerChans.end()) wake = it->second;
  }
  // Closed before its entry goes: a sender that finds it in between is caught by safeSend.
  if (wake) wake->Close();
  if (auto cancel = DatagramPeerCancelTable.Load(peer.Id)) {
    (*cancel)();
    DatagramPeerCancelTable.Delete(peer.Id);
  }
  {
    std::unique_lock lock(PktHandlerChansMux);
    PktHandlerChans.erase(peer.Id);
  }

  bool had_stream = false;
  {
    std::shared_lock lock(ActiveStreamsMux);
    had_stream = ActiveStreams.contains(peer.Id);
  }
  // Only a neighbour we were sending to has its connections closed; one that merely reached us
  // keeps them.
  if (had_stream) {
    CloseActiveStream(peer.Id);
    auto id = p2p::peer::Decode(peer.Id);
    std::shared_ptr<p2p::host::Host> host = Node();
    if (id && host && host->Network()) (void)host->Network()->ClosePeer(*id);
  }

  std::shared_ptr<p2p::network::DatagramCapableConn> conn;
  {
    std::shared_lock lock(ActiveConnsMux);
    if (auto it = ActiveConns.find(peer.Id); it != ActiveConns.end()) conn = it->second;
  }
  if (conn) {
    (void)conn->Close();
    std::unique_lock lock(ActiveConnsMux);
    if (auto it = ActiveConns.find(peer.Id); it != ActiveConns.end() && it->second == conn) {
      ActiveConns.erase(it);
    }
  }

  for (const std::string& subnet : subnets) PeerTable.Delete(subnet);
  PktHdlPeerTable.Update([&](NextHopTable::Map& map) {
    for (const std::string& subnet : subnets) map.erase(subnet);
  });
  if (TunDev && !subnets.empty()) (void)TunDev->SetRoute("remove", subnets, /*move=*/false);
  return {};
}

}  // namespace zerla::forwarding
