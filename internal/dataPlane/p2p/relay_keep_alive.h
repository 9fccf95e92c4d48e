#pragma once

// The relay keep-alive of a plane: holds a connection and a reservation on every relay of the
// state's list, asks for a plane restart when a relay stays unreachable, and dials the
// neighbours that have no link through circuits over the relays. The data plane and the control
// plane run it with their own state and neighbours.
// Threading: Run blocks its caller until ctx ends; the checks of one round run on tasks of their
// own, sharing the state under its locks.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "internal/dataPlane/p2p/relay_state.h"
#include "internal/dataPlane/p2p/stack_names.h"
#include "p2p-stack/core/host/host.h"
#include "p2p-stack/core/peer/addr_info.h"

namespace zerla::p2p {

inline constexpr base::Duration kRelayRound = base::seconds(5);

// Whom a keep-alive dials through circuits.
struct RelayNeighbours {
  // The neighbours' peer ID texts, in order, as they are at the start of a pass.
  std::function<std::vector<std::string>()> list;
  // Whether a neighbour has no working link now.
  std::function<bool(const std::string& peer_id)> offline;
  // Reserve and keep the relays, but dial no neighbour through them.
  bool disable_relay_transport = false;
};

class RelayKeepAlive {
 public:
  // `state`, `h` and `clock` outlive the keep-alive.
  RelayKeepAlive(RelayKeepAliveState& state, ::p2p::host::Host& h, base::Clock& clock,
                 RelayNeighbours neighbours);

  // Parses the relay list once, then checks every relay now and every kRelayRound until ctx
  // ends, one task per relay, waiting for all of a round.
  void Run(const base::Context& ctx);

  // One relay's check: a connected relay keeps its reservation fresh and serves the offline
  // neighbours; another counts a failure and, below the limit, is reconnected and reserved on.
  void Check(const base::Context& ctx, const ::p2p::peer::AddrInfo& relay);

  // Dials each offline neighbour through every circuit address the state gives for it; after a
  // failed dial, connects and reserves on `relay` again.
  void connToUnreachablePeer(const base::Context& ctx, const ::p2p::peer::AddrInfo& relay);

 private:
  // When this run's reservation on the relay was made, and how long it was given.
  struct Held {
    base::Time made;
    base::Duration lifetime;
  };

  base::Result<void> Reserve(const base::Context& ctx, const ::p2p::peer::AddrInfo& relay);
  // Reserves again once less than half of the last reservation's lifetime is left, or when this
  // run holds none.
  base::Result<void> RenewIfDue(const base::Context& ctx, const ::p2p::peer::AddrInfo& relay);

  RelayKeepAliveState& state_;
  ::p2p::host::Host& h_;
  base::Clock& clock_;
  const RelayNeighbours neighbours_;
  base::Mutex mu_;
  std::map<::p2p::peer::ID, Held> held_;
};

}  // namespace zerla::p2p
