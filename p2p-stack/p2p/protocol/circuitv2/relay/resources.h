#pragma once

// The relay service's budget: the limit every relayed connection carries, the lifetime of a
// reservation, the caps on reservations and circuits and the size of the copy buffers.
// Plain values; a relay fixes its own before it starts and never changes them afterwards.

#include <cstdint>
#include <memory>
#include <optional>

#include "base/time.h"
#include "p2p-stack/p2p/protocol/circuitv2/pb/circuit.pb.h"

namespace p2p::relay {

// The limit of one relayed connection.
struct RelayLimit {
  // Longest life of a relayed connection.
  base::Duration Duration = base::minutes(2);
  // Most bytes relayed in each direction.
  int64_t Data = 131072;
};

struct Resources {
  // Applied to every relayed connection; none means relayed connections run unlimited.
  std::shared_ptr<RelayLimit> Limit;
  // From the moment a reservation is granted or renewed.
  base::Duration ReservationTTL = base::hours(1);
  int MaxReservations = 128;
  // Relayed connections one peer takes part in at once, as source or destination.
  int MaxCircuits = 16;
  // Bytes of one copy buffer; each relayed connection holds two.
  int BufferSize = 2048;
  int MaxReservationsPerIP = 8;
  // Counted over IPv6 addresses only, whose system is known.
  int MaxReservationsPerASN = 32;
};

// The defaults, with a limit of its own: changing one relay's limit leaves every other alone.
[[nodiscard]] Resources DefaultResources();

// The limit as it goes on the wire: whole seconds (truncated) and bytes; none without a limit.
[[nodiscard]] std::optional<::circuit::pb::Limit> LimitMessage(const RelayLimit* limit);

}  // namespace p2p::relay
