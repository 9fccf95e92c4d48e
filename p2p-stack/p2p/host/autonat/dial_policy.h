#pragma once

// Which addresses are worth a dial-back: shared by the detector (which peers to ask) and the
// service (which claimed addresses to dial). An address that is relayed, not public or that
// shares an IP with this node's own advertised addresses would test nothing.
// Threading: stateless apart from the borrowed host; callable from any thread.

#include <span>

#include "p2p-stack/core/host/host.h"
#include "p2p-stack/multiaddr/multiaddr.h"

namespace p2p::autonat {

class dialPolicy {
 public:
  // `host` outlives the policy; none only while a config is being made.
  explicit dialPolicy(host::Host* host = nullptr) : host_(host) {}

  // True for a relay address, a non-public one, one without an IP, or one whose IP is the IP of
  // one of the host's advertised addresses.
  [[nodiscard]] bool skipDial(const multiaddr::Multiaddr& addr) const;
  // True unless the peer has a public, non-relayed address with an IP, and none of its such
  // addresses shares an IP with the host's own public, non-relayed addresses.
  [[nodiscard]] bool skipPeer(std::span<const multiaddr::Multiaddr> addrs) const;

 private:
  host::Host* host_;
};

}  // namespace p2p::autonat
