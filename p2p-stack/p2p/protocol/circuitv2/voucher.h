#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "base/time.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/core/record/record.h"

namespace p2p::circuitv2 {

// The signature domain and payload type of reservation vouchers.
inline constexpr std::string_view kRecordDomain = "libp2p-relay-rsvp";
inline const base::Bytes& kRecordCodec = *new base::Bytes{0x03, 0x02};

// A relay's signed statement that Peer holds a reservation with it until Expiration. Registered
// as the record type of payload type 0x03 0x02 (linking this file in does it), so opening such
// an envelope yields a ReservationVoucher.
class ReservationVoucher final : public record::Record {
 public:
  peer::ID Relay;
  peer::ID Peer;
  // Kept to the second on the wire.
  base::WallTime Expiration;

  [[nodiscard]] base::Bytes Codec() const override { return kRecordCodec; }
  [[nodiscard]] std::string Domain() const override { return std::string(kRecordDomain); }
  [[nodiscard]] base::Result<base::Bytes> MarshalRecord() const override;
  // Relay is checked before Peer, each as a multihash; an absent expiration reads as the epoch.
  // On failure this record is left unchanged.
  [[nodiscard]] base::Result<void> UnmarshalRecord(base::ByteSpan data) override;
};

}  // namespace p2p::circuitv2
