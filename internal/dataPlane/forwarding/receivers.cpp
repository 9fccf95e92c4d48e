#include "internal/dataPlane/forwarding/receivers.h"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/dataPlane/forwarding/data_plane.h"
#include "internal/dataPlane/forwarding/dns_rewrite.h"
#include "internal/dataPlane/forwarding/tunnel_frame.h"

namespace zerla::forwarding {
namespace {

inline constexpr size_t kIPv4SourceEnd = 16;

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

}  // namespace

void streamHandler(DataPlane& plane, std::shared_ptr<p2p::network::Stream> stream) {
  std::string peer = RemotePeer(*stream);
  if (peer.empty() || !plane.RevLookup.Load(peer)) {
    (void)stream->Reset();
    return;
  }
  base::Buffer buffer = plane.BatchBufPool.Get(static_cast<size_t>(plane.TunMTU));
  std::span<uint8_t> packet = buffer.Data().first(static_cast<size_t>(plane.TunMTU));
  TunnelFrameReader reader(*stream);
  for (;;) {
    auto frame = reader.Next(packet);
    if (!frame) break;
    if (frame->skipped) {
      plane.Drops.Add(DropReason::kOversizeFrame);
      continue;
    }
    safeSendLinkStatus(plane.LinkStatusChan,
                       {.PeerId = peer, .Tx = 0, .Rx = static_cast<int64_t>(frame->length)}, peer);
    WriteInbound(plane, packet.first(frame->length));
  }
  (void)stream->Close();
}

}  // namespace zerla::forwarding
