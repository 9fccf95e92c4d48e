/*
 * Presents a stream through a relay as a connection to the peer behind it. The addresses come from
 * the stream's own connection, which ends at the relay, while the remote peer is handed in. TagHop
 * and Close share one flag, so each tagging is given back once at most. The client is held weakly:
 * when it is gone, tagging is skipped and Close still resets the stream.
 */
#include "p2p-stack/p2p/protocol/circuitv2/client/conn.h"

#include <fmt/format.h>

#include "p2p-stack/core/network/net_addr.h"
#include "p2p-stack/multiaddr/protocol.h"
#include "p2p-stack/p2p/protocol/circuitv2/client/client.h"
#include "p2p-stack/p2p/protocol/circuitv2/client/log.h"

namespace p2p::client {

const multiaddr::Multiaddr& CircuitAddr() {
  // Allocated and not freed, so the reference stays valid even during static destruction.
  static const multiaddr::Multiaddr& addr =
      *new multiaddr::Multiaddr(multiaddr::Component::New("p2p-circuit", "").value());
  return addr;
}

// The relay comes first as an argument but last in the text.
network::NetAddr NetAddr(std::string_view relay, std::string_view remote) {
  return {std::string(kNetAddrNetwork), fmt::format("relay[{}-{}]", remote, relay)};
}

network::ConnStats StatFromLimit(const ::circuit::pb::Limit* limit) {
  network::ConnStats stat;
  // No limit message means unlimited; a message with zero values still marks the circuit limited.
  if (limit == nullptr) return stat;
  stat.Stats.Limited = true;
  stat.Stats.Extra[std::string(statLimitDuration)] =
      base::Duration(std::chrono::seconds(limit->duration()));
  stat.Stats.Extra[std::string(statLimitData)] = static_cast<uint64_t>(limit->data());
  return stat;
}

Conn::Conn(std::shared_ptr<network::Stream> stream, peer::AddrInfo remote, network::ConnStats stat,
           std::weak_ptr<Client> client)
    : stream_(std::move(stream)),
      remote_(std::move(remote)),
      stat_(std::move(stat)),
      client_(std::move(client)) {}

peer::ID Conn::Relay() const { return stream_->Conn()->RemotePeer(); }

void Conn::TagHop() {
  std::shared_ptr<Client> c = client_.lock();
  // The client is tested first, so the flag stays clear when there is nobody to count the hop.
  if (c && !tagged_.exchange(true)) c->tagHop(Relay());
}

base::Result<void> Conn::Close() {
  if (tagged_.exchange(false)) {
    if (std::shared_ptr<Client> c = client_.lock()) c->untagHop(Relay());
  }
  return stream_->Reset();
}

multiaddr::Multiaddr Conn::LocalMultiaddr() const { return stream_->Conn()->LocalMultiaddr(); }

multiaddr::Multiaddr Conn::RemoteMultiaddr() const {
  const multiaddr::Multiaddr relay_addr = stream_->Conn()->RemoteMultiaddr();
  auto p2p = multiaddr::Component::New("p2p", Relay().String());
  if (!p2p) {
    kLog.Errorf("failed to build the relay's /p2p component: {}", p2p.error().Message());
    return relay_addr.Encapsulate(CircuitAddr());
  }
  return relay_addr.Encapsulate(multiaddr::Multiaddr(*p2p)).Encapsulate(CircuitAddr());
}

network::NetAddr Conn::LocalAddr() const {
  const multiaddr::Multiaddr local = LocalMultiaddr();
  std::span<const multiaddr::Component> parts = local.Components();
  // The IP and transport-port part: what a socket address can say of it.
  const multiaddr::Multiaddr thin(std::vector<multiaddr::Component>(
      parts.begin(), parts.begin() + std::min<size_t>(2, parts.size())));
  auto args = network::DialArgs(thin);
  if (!args) {
    kLog.Errorf("failed to convert local multiaddr to net addr: {}", args.error().Message());
    return {};
  }
  return {std::move(args->first), std::move(args->second)};
}

network::NetAddr Conn::RemoteAddr() const { return NetAddr(Relay().String(), remote_.ID.String()); }

}  // namespace p2p::client
