#pragma once

// Booking a slot on a relay, so that the relay forwards connections to this node and advertises
// relayed addresses for it. The reservation lives at the relay: keeping the connection to it open
// and renewing before Expiration is the caller's task.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "p2p-stack/core/host/host.h"
#include "p2p-stack/core/peer/addr_info.h"
#include "p2p-stack/multiaddr/multiaddr.h"
#include "p2p-stack/p2p/protocol/circuitv2/pb/circuit.pb.h"
#include "p2p-stack/p2p/protocol/circuitv2/voucher.h"

namespace p2p::client {

struct Reservation {
  base::WallTime Expiration;
  // The relay's addresses in its order, those that do not parse left out.
  std::vector<multiaddr::Multiaddr> Addrs;
  // Zero when the relay sent no limit.
  base::Duration LimitDuration{};
  uint64_t LimitData = 0;
  // Signed by the relay and naming this host; none when the relay sent no voucher.
  std::optional<circuitv2::ReservationVoucher> Voucher;
};

// The payload of every error of Reserve: the relay's status (or the one this side chose) and why.
// The error's first cause, when it has one, is the underlying failure.
struct ReservationError {
  ::circuit::pb::Status Status = ::circuit::pb::UNUSED;
  std::string Reason;
};

// "reservation error: status: <name> reason: <reason> err: <cause>" ("none" without a cause),
// carrying ReservationError and wrapping `cause`.
[[nodiscard]] base::Error NewReservationError(::circuit::pb::Status status, std::string reason,
                                              std::optional<base::Error> cause = std::nullopt);

// Reserves a slot on `relay`, connecting to it when needed (its addresses, if any, are added to
// the peerstore for 2 min first). Blocks on the caller's task; every failure is a
// ReservationError. The relay's addresses are not checked against its identity.
[[nodiscard]] base::Result<Reservation> Reserve(const base::Context& ctx, host::Host& h,
                                                const peer::AddrInfo& relay);

// A time in local time as "2026-01-02 15:04:05.5 +0100 CET": the fraction of a second without
// trailing zeros and left out when zero, then the numeric offset and the zone's name.
[[nodiscard]] std::string FormatTime(base::WallTime t);

}  // namespace p2p::client
