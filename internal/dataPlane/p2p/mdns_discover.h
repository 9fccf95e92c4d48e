#pragma once

// mDNS discovery: announces the node on the local network and dials the neighbours that
// announce themselves there.

#include <map>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "internal/dataPlane/forwarding/concurrent_map.h"
#include "internal/dataPlane/p2p/dial_state_log.h"
#include "internal/dataPlane/p2p/stack_names.h"
#include "p2p-stack/core/host/host.h"
#include "p2p-stack/p2p/discovery/mdns/mdns.h"

namespace zerla::p2p {

inline constexpr const char* kMDNSServiceType = "_zerlaagent-vpn._udp";

// The data plane's notifee. The mDNS service calls HandlePeerFound on tasks of its own and waits
// for them at its Close; a notice after the loop's context ended returns at once.
class discoveryNotifee final : public ::p2p::mdns::Notifee {
 public:
  // `peer_table` and `clock` outlive the mDNS service.
  discoveryNotifee(std::shared_ptr<::p2p::host::Host> h, base::Context ctx,
                   const forwarding::ConcurrentMap<std::string, std::string>& peer_table,
                   base::Clock& clock);

  // Handles every table entry of the neighbour P (tunnel address and LAN subnets alike), in
  // order: one reached directly over UDP has its relayed connections closed; otherwise P is
  // dialled directly at the announced addresses, and a failed dial ends the notice. A peer that
  // is not a neighbour is ignored.
  void HandlePeerFound(::p2p::peer::AddrInfo info) override;

 private:
  const std::shared_ptr<::p2p::host::Host> h_;
  const base::Context ctx_;
  const forwarding::ConcurrentMap<std::string, std::string>& PeerTable;
  base::Clock& clock_;
  DialStateLog lastDialOK{kMDNSDialFn};  // its own lock is the dial-state lock
};

// Starts the mDNS service for `h` with kMDNSServiceType and runs until ctx ends; a service that
// cannot start ends the loop with only its exit entry.
void MDNSDiscover(const base::Context& ctx, std::shared_ptr<::p2p::host::Host> h,
                  const forwarding::ConcurrentMap<std::string, std::string>& peer_table,
                  base::Clock& clock);

}  // namespace zerla::p2p
