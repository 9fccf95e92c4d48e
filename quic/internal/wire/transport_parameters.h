#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "base/time.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/stream.h"

namespace quic::wire {

struct IPv4AddrPort {
  std::array<uint8_t, 4> Addr{};
  uint16_t Port = 0;
  friend bool operator==(const IPv4AddrPort&, const IPv4AddrPort&) = default;
};

struct IPv6AddrPort {
  std::array<uint8_t, 16> Addr{};
  uint16_t Port = 0;
  friend bool operator==(const IPv6AddrPort&, const IPv6AddrPort&) = default;
};

// The address a server would rather be reached at after the handshake.
struct PreferredAddress {
  IPv4AddrPort IPv4{};
  IPv6AddrPort IPv6{};
  protocol::ConnectionID ConnectionID{};
  protocol::StatelessResetToken StatelessResetToken{};
  friend bool operator==(const PreferredAddress&, const PreferredAddress&) = default;
};

// The QUIC transport parameters one endpoint announces in the TLS handshake (RFC 9000,
// section 18; max_datagram_frame_size from RFC 9221). A plain value; not thread-safe.
struct TransportParameters {
  protocol::ByteCount InitialMaxStreamDataBidiLocal = 0;
  protocol::ByteCount InitialMaxStreamDataBidiRemote = 0;
  protocol::ByteCount InitialMaxStreamDataUni = 0;
  protocol::ByteCount InitialMaxData = 0;
  base::Duration MaxAckDelay{};
  uint8_t AckDelayExponent = 0;
  bool DisableActiveMigration = false;
  protocol::ByteCount MaxUDPPayloadSize = 0;
  protocol::StreamNum MaxUniStreamNum{};
  protocol::StreamNum MaxBidiStreamNum{};
  base::Duration MaxIdleTimeout{};
  std::optional<wire::PreferredAddress> PreferredAddress{};
  protocol::ConnectionID OriginalDestinationConnectionID{};
  protocol::ConnectionID InitialSourceConnectionID{};
  std::optional<protocol::ConnectionID> RetrySourceConnectionID{};
  std::optional<protocol::StatelessResetToken> StatelessResetToken{};
  uint64_t ActiveConnectionIDLimit = 0;
  // -1: not announced, the sender takes no DATAGRAM frames.
  protocol::ByteCount MaxDatagramFrameSize = protocol::kInvalidByteCount;

  // The encoding for the TLS extension, as sent by `sender`: a random reserved parameter first,
  // server-only parameters only for a server.
  [[nodiscard]] base::Bytes Marshal(protocol::Perspective sender) const;
  // Decodes and checks the peer's parameters into this record. Any failure is a qerr
  // TransportError (TRANSPORT_PARAMETER_ERROR) whose message says what was wrong.
  [[nodiscard]] base::Result<void> Unmarshal(base::ByteSpan data, protocol::Perspective sent_by);

  // The form kept inside a session ticket: the limits that 0-RTT data must respect, behind a
  // marshaling version. Decoding errors come back as they are, not as a TransportError.
  void MarshalForSessionTicket(base::Bytes& b) const;
  [[nodiscard]] base::Result<void> UnmarshalFromSessionTicket(base::ByteSpan data);

  // Whether 0-RTT data sent under the remembered `saved` limits stays within these.
  [[nodiscard]] bool ValidFor0RTT(const TransportParameters& saved) const;
  // The same, except that the connection-ID limit may have grown.
  [[nodiscard]] bool ValidForUpdate(const TransportParameters& saved) const;

  [[nodiscard]] std::string String() const;
};

}  // namespace quic::wire
