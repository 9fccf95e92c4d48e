/*
 * Defines the plain records that travel over the bus as std::any values. They hold no logic: a
 * publisher fills one in, and subscribers get copies, so each member has to stay copyable. Larger
 * shared objects are held by shared_ptr, which makes a copy share them.
 */
#pragma once

// The events the node's components tell each other about on the bus.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "p2p-stack/core/network/network.h"
#include "p2p-stack/core/network/types.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/core/protocol/id.h"
#include "p2p-stack/multiaddr/multiaddr.h"

namespace p2p::record {
// A forward declaration is enough, because the events hold only a shared_ptr to it.
class Envelope;
}

namespace p2p::event {

struct EvtPeerConnectednessChanged {
  peer::ID Peer;
  network::Connectedness Connectedness = network::Connectedness::NotConnected;
};

enum class AddrAction : int32_t { Unknown = 0, Added = 1, Maintained = 2, Removed = 3 };

struct UpdatedAddress {
  multiaddr::Multiaddr Address;
  AddrAction Action = AddrAction::Unknown;
};

struct EvtLocalAddressesUpdated {
  bool Diffs = false;
  std::vector<UpdatedAddress> Current;
  std::vector<UpdatedAddress> Removed;
  // Null unless the publisher sets it.
  std::shared_ptr<const record::Envelope> SignedPeerRecord;
};

struct EvtLocalProtocolsUpdated {
  protocol::IDs Added;
  protocol::IDs Removed;
};

struct EvtLocalReachabilityChanged {
  network::Reachability Reachability = network::Reachability::ReachabilityUnknown;
};

struct EvtNATDeviceTypeChanged {
  // Starts as UDP and not as an unknown value, so a publisher reporting on another transport must
  // set it.
  network::NATTransportProtocol TransportProtocol = network::NATTransportProtocol::NATTransportUDP;
  network::NATDeviceType NatDeviceType = network::NATDeviceType::NATDeviceTypeUnknown;
};

struct EvtPeerIdentificationCompleted {
  peer::ID Peer;
  // Shares ownership, so the connection object stays alive while a copy of the event waits in a
  // queue.
  std::shared_ptr<network::Conn> Conn;
  std::vector<multiaddr::Multiaddr> ListenAddrs;
  protocol::IDs Protocols;
  std::shared_ptr<const record::Envelope> SignedPeerRecord;
  std::string AgentVersion;
  std::string ProtocolVersion;
  multiaddr::Multiaddr ObservedAddr;
};

struct EvtPeerIdentificationFailed {
  peer::ID Peer;
  // Empty when the publisher gives no reason.
  std::optional<base::Error> Reason;
};

struct EvtPeerProtocolsUpdated {
  peer::ID Peer;
  protocol::IDs Added;
  protocol::IDs Removed;
};

struct EvtAutoRelayAddrsUpdated {
  std::vector<multiaddr::Multiaddr> RelayAddrs;
};

}  // namespace p2p::event
