#include "internal/dataPlane/forwarding/receivers.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/select.h"
#include "base/task.h"
#include "internal/dataPlane/forwarding/data_plane.h"
#include "internal/dataPlane/forwarding/dns_rewrite.h"
#include "internal/dataPlane/forwarding/plane_log.h"
#include "internal/dataPlane/forwarding/senders.h"
#include "internal/dataPlane/forwarding/tunnel_frame.h"
#include "internal/dataPlane/tool/conns.h"
#include "p2p-stack/core/peer/peer_id.h"

namespace zerla::forwarding {
namespace {

inline constexpr size_t kIPv4SourceEnd = 16;
inline constexpr base::Duration kDatagramTick = base::seconds(1);

std::string RemotePeer(const p2p::network::Stream& stream) {
  auto conn = stream.Conn();
  return conn ? conn->RemotePeer().String() : std::string();
}

// An exit node's DNS answer comes back as if from the exit node's tunnel address; the packet
// then goes to the device, whose write errors the sender's retransmissions cover.
void WriteInbound(DataPlane& plane, std::span<uint8_t> packet) {
  std::shared_ptr<const std::string> route_to_exit = plane.RouteToExit.load();
  if (route_to_exit && !route_to_exit->empty() && packet.size() >= kIPv4SourceEnd) {
    std::shared_ptr<const std::string> dns = plane.DNS.load();
    char src_buf[16];
    auto end = fmt::format_to_n(src_buf, sizeof src_buf, "{}.{}.{}.{}", packet[12], packet[13],
                                packet[14], packet[15]);
    if (dns && std::string_view(src_buf, end.out) == *dns) {
      rewriteDNSResponseSource(packet, *route_to_exit);
    }
  }
  (void)plane.Device->Write(packet);
}

// The datagram connections of the neighbour to read this tick. Relayed connections carry no
// datagrams and are passed over, but a direct one beside them is still read: the neighbour
// sends on its first connection, often the direct one.
std::vector<std::shared_ptr<p2p::network::DatagramCapableConn>> ConnsToRead(
    DataPlane& plane, const std::string& peer_id, const p2p::peer::ID& peer) {
  std::vector<std::shared_ptr<p2p::network::DatagramCapableConn>> out;
  auto conns = ConnsToNeighbour(plane, peer);
  auto log = [] { return Log("datagram_handler"); };
  if (conns.empty()) {
    log().Debug("no connections to peer, stopping datagram handler for peer: {}",
                ShortPeer(peer_id));
    ForgetDatagramConn(plane, peer_id);
    return out;
  }
  for (const auto& conn : conns) {
    if (tool::IsRelayConn(*conn)) {
      log().Debug("connection is relay, skipping datagram handler for peer: {}",
                  ShortPeer(peer_id));
      continue;
    }
    auto datagrams = p2p::network::AsDatagramCapable(conn);
    if (!datagrams) {
      ForgetDatagramConn(plane, peer_id);
      log().Debug("connection is not datagram capable, skipping datagram handler for peer: {}",
                  ShortPeer(peer_id));
      continue;
    }
    out.push_back(std::move(datagrams));
  }
  return out;
}

}  // namespace

void ReadDatagrams(DataPlane& plane, const std::string& peer_id, p2p::network::DatagramConn& conn,
                   const base::Context& ctx) {
  const size_t mtu = static_cast<size_t>(plane.TunMTU);
  for (;;) {
    auto datagram = conn.ReceiveDatagram(ctx);
    if (!datagram) {
      if (ctx.IsDone()) {
        Log("datagram_handler")
            .Debug("context canceled, stopping datagram handler for peer: {}", ShortPeer(peer_id));
      } else {
        Log("datagram_handler")
            .Debug("error receiving datagram from peer: {}, error: {}", ShortPeer(peer_id),
                   datagram.error());
        ForgetDatagramConn(plane, peer_id);
      }
      return;
    }
    base::Bytes& packet = *datagram;
    if (packet.size() > mtu) continue;
    safeSendLinkStatus(plane.LinkStatusChan, peer_id, 0, static_cast<int64_t>(packet.size()));
    if (packet.size() < kIPv4SourceEnd) {
      plane.Drops.Add(DropReason::kShortDatagram);
      continue;
    }
    WriteInbound(plane, packet);
  }
}

void DatagramHandler(DataPlane& plane, const std::string& peer_id, const base::Context& ctx) {
  plane.WG.Add();
  Log("datagram_handler").Debug("starting datagram handler for peer: {}", ShortPeer(peer_id));
  if (auto peer = p2p::peer::Decode(peer_id)) {
    base::Clock& clock = plane.Clock();
    // One reader per connection, kept across ticks: a connection that comes up while another is
    // read (both sides dialling at once) is read from the next tick on, since the sender may
    // pick it.
    std::map<const p2p::network::DatagramCapableConn*, std::unique_ptr<base::Task>> readers;
    for (;;) {
      bool ticked = false;
      base::Select(ctx)
          .OnDeadline(clock, clock.Now() + kDatagramTick, [&] { ticked = true; })
          .Wait();
      if (!ticked) break;
      std::erase_if(readers, [](const auto& entry) { return entry.second->IsFinished(); });
      for (auto& conn : ConnsToRead(plane, peer_id, *peer)) {
        if (readers.contains(conn.get())) continue;
        const auto* key = conn.get();
        auto reader = base::Task::Start(
            [&plane, &peer_id, conn](const base::Context& reader_ctx) {
              ReadDatagrams(plane, peer_id, *conn, reader_ctx);
            },
            {.name = "dp-datagrams", .parent = ctx});
        if (!reader) {
          Log("datagram_handler")
              .Debug("cannot start a datagram reader for peer: {}, error: {}", ShortPeer(peer_id),
                     reader.error());
          continue;
        }
        readers.emplace(key, std::move(*reader));
      }
    }
    for (auto& [conn, reader] : readers) reader->Join();
  }
  Log("datagram_handler").Debug("Exiting datagram handler for peer: {}", ShortPeer(peer_id));
  plane.WG.Done();
}

void streamHandler(DataPlane& plane, std::shared_ptr<p2p::network::Stream> stream) {
  std::string peer = RemotePeer(*stream);
  if (peer.empty() || !plane.RevLookup.Load(peer)) {
    (void)stream->Reset();
    return;
  }
  base::Buffer buffer = plane.BatchBufPool.Get(static_cast<size_t>(plane.TunMTU));
  std::span<uint8_t> packet = buffer.Data().first(static_cast<size_t>(plane.TunMTU));
  TunnelFrameReader reader(*stream);
  // The bytes of the frames that one read of the stream brought: one sample for them all.
  int64_t received = 0;
  auto report = [&] {
    if (received > 0) safeSendLinkStatus(plane.LinkStatusChan, peer, 0, received);
    received = 0;
  };
  for (;;) {
    if (!reader.HasWholeFrame()) report();
    auto frame = reader.Next(packet);
    if (!frame) break;
    if (frame->skipped) {
      plane.Drops.Add(DropReason::kOversizeFrame);
      continue;
    }
    received += static_cast<int64_t>(frame->length);
    WriteInbound(plane, packet.first(frame->length));
  }
  report();
  (void)stream->Close();
}

}  // namespace zerla::forwarding
