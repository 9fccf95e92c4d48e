#pragma once

// UDP hole punching at addresses a relay reported: the hole-punch task of one neighbour and the
// address filters it shares with the address exchange. Every attempt is a dial by the node's
// swarm marked for simultaneous open; the task sends no packets of its own.
// The data plane and the control plane run the same machinery; HolePunchEnv carries what
// differs between them.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "internal/dataPlane/forwarding/concurrent_map.h"
#include "internal/dataPlane/forwarding/link_status.h"
#include "internal/dataPlane/p2p/dial_state_log.h"
#include "internal/dataPlane/p2p/stack_names.h"
#include "p2p-stack/core/host/host.h"
#include "p2p-stack/multiaddr/multiaddr.h"

namespace zerla::p2p {

inline constexpr int kHolePunchRounds = 5;
inline constexpr base::Duration kHolePunchRound = base::seconds(1);
inline constexpr base::Duration kHolePunchRest = base::seconds(60);
inline constexpr base::Duration kHolePunchAddrTTL = base::minutes(2);

using LinkMap = forwarding::ConcurrentMap<std::string, forwarding::LinkStatus>;
using StageMap =
    forwarding::ConcurrentMap<std::string, std::shared_ptr<forwarding::HolePunchStages>>;
using PeerTableMap = forwarding::ConcurrentMap<std::string, std::string>;
// An event of the hole-punch feed: peer ID text, message, event type, mechanism.
using HolePunchEventSink =
    std::function<void(std::string_view peer_id, std::string_view msg, std::string_view event_type,
                       std::string_view mechanism)>;

// Everything the address exchange and its tasks work on. The maps, the clock and the dial log
// outlive every task started with them.
struct HolePunchEnv {
  std::shared_ptr<::p2p::host::Host> host;
  base::Clock& clock;
  LinkMap& links;                  // neighbour → link record
  StageMap& stages;                // neighbour → hole-punch state
  const PeerTableMap& peer_table;  // tunnel address or LAN subnet → neighbour
  // The own tunnel address, with or without its prefix length; read at each use.
  std::function<std::string()> tunnel_addr;
  HolePunchEventSink send_event;
  DialStateLog& dial_log;
  // The relay multiaddress texts; read at each registration and each inbound stream.
  std::function<std::vector<std::string>()> relays;
  std::string fn = kUDPHolePunchDialFn;  // the `fn` of every log entry
};

// The own tunnel address without its prefix length.
[[nodiscard]] std::string OwnTunnelIP(const HolePunchEnv& env);

// An own address worth telling a relay: not loopback, neither "tcp" nor "circuit" in its text,
// and not on the own tunnel address.
[[nodiscard]] bool AdvertisableAddr(const ::p2p::multiaddr::Multiaddr& addr,
                                    std::string_view own_tunnel_ip);

// A remote address worth dialling: IPv4, not loopback, neither "tcp" nor "circuit", not the own
// tunnel address, not a neighbour's tunnel address (a key of `peer_table` without "/") and not
// inside a neighbour's LAN subnet (a key with one). Addresses are compared as addresses.
[[nodiscard]] bool DialableAddr(const ::p2p::multiaddr::Multiaddr& addr,
                                std::string_view own_tunnel_ip,
                                const std::vector<std::string>& peer_table_keys);

// One hole-punch task for `p` at `addrs` (full multiaddress texts): kHolePunchRounds rounds on a
// kHolePunchRound ticker, then a rest of kHolePunchRest. It ends early once p is reached directly
// over UDP or ctx ends; it then clears the Status of p's stage (when the stage is still the one
// whose `done` queue it was given) and closes `done`. Blocks for up to about 2 minutes.
void udpHolePunch(const base::Context& ctx, const HolePunchEnv& env,
                  const std::map<std::string, std::string>& addrs, std::string_view mechanism,
                  const ::p2p::peer::ID& p,
                  const std::shared_ptr<base::Chan<std::monostate>>& done);

}  // namespace zerla::p2p
