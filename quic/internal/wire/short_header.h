#pragma once

#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/packet_number.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/log.h"

namespace quic::wire {

// A 1-RTT short header with header protection removed.
struct ShortHeader {
  size_t HeaderLen = 0;  // first byte, connection ID and packet number
  protocol::PacketNumber PacketNumber = 0;
  protocol::PacketNumberLen PacketNumberLen = 0;
  protocol::KeyPhaseBit KeyPhase = protocol::KeyPhaseBit::kUndefined;
};

// `conn_id_len` is the length of the connection IDs this endpoint hands out. Reserved bits set
// fail with ErrInvalidReservedBits(), the parsed ShortHeader attached as payload.
[[nodiscard]] base::Result<ShortHeader> ParseShortHeader(base::ByteSpan data, int conn_id_len);

// Appends the header; only a packet-number length outside 1 to 4 fails, leaving `b` as it was.
[[nodiscard]] base::Result<void> AppendShortHeader(base::Bytes& b,
                                                   const protocol::ConnectionID& conn_id,
                                                   protocol::PacketNumber pn,
                                                   protocol::PacketNumberLen pn_len,
                                                   protocol::KeyPhaseBit key_phase);

[[nodiscard]] constexpr protocol::ByteCount ShortHeaderLen(const protocol::ConnectionID& conn_id,
                                                           protocol::PacketNumberLen pn_len) {
  return 1 + conn_id.Len() + pn_len;
}

void LogShortHeader(const utils::Logger& logger, const protocol::ConnectionID& conn_id,
                    protocol::PacketNumber pn, protocol::PacketNumberLen pn_len,
                    protocol::KeyPhaseBit key_phase);

}  // namespace quic::wire
