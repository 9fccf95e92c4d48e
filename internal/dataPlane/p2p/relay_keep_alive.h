#pragma once

// The relay keep-alive of a plane: holds a connection and a reservation on every relay of the
// state's list, retries a relay that fails on its own with a growing back-off, asks for a plane
// restart only when no relay of the list can be reached any more, and dials the neighbours that
// have no link through circuits over the relays. The data plane and the control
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
// A relay that failed n checks in a row is tried again kRelayRound × 2^(n-1) later, at most
// kRelayRetryMax.
inline constexpr base::Duration kRelayRetryMax = base::seconds(300);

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
  // ends (a failing relay only once its back-off has passed), one task per relay, waiting for
  // all of a round.
  void Run(const base::Context& ctx);

  // One relay's check: a connected relay keeps its reservation fresh and serves the offline
  // neighbours; another counts a failure and, below the limit or while another relay is
  // reachable, is reconnected and reserved on.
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
  // Whether another relay of the list than `relay` is connected.
  bool OtherRelayConnected(const ::p2p::peer::ID& relay);
  // The back-off of a relay whose check, begun at `checked`, failed; whether its next check is
  // due.
  void BackOff(const ::p2p::peer::ID& relay, base::Time checked);
  bool Due(const ::p2p::peer::ID& relay);
  void ForgetRetry(const ::p2p::peer::ID& relay);
  // Reserves again once less than half of the last reservation's lifetime is left, or when this
  // run holds none.
  base::Result<void> RenewIfDue(const base::Context& ctx, const ::p2p::peer::AddrInfo& relay);

  RelayKeepAliveState& state_;
  ::p2p::host::Host& h_;
  base::Clock& clock_;
  const RelayNeighbours neighbours_;
  base::Mutex mu_;
  std::map<::p2p::peer::ID, Held> held_;
  struct Retry {
    int failures = 0;
    base::Time at{};
  };
  std::map<::p2p::peer::ID, Retry> retries_;  // under mu_
};

}  // namespace zerla::p2p
