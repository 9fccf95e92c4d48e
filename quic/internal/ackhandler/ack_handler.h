#pragma once

#include <memory>

#include "base/clock.h"
#include "quic/internal/ackhandler/gaming_mode.h"
#include "quic/internal/ackhandler/received_packet_handler.h"
#include "quic/internal/ackhandler/sent_packet_handler.h"
#include "quic/internal/protocol/packet_number.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/utils/rtt_stats.h"
#include "quic/logging/connection_tracer.h"

namespace quic::ackhandler {

// The two loss-recovery handlers of one connection. The received-packet handler asks the
// sent-packet handler on every packet, so it is declared second and destroyed first.
struct AckHandlers {
  std::unique_ptr<SentPacketHandler> sent;
  std::unique_ptr<ReceivedPacketHandler> received;
};

// Builds a connection's handler pair. `initialPacketNumber` starts the Initial space (the
// others start at 0); `clientAddressValidated` tells a server that the client's address token
// was valid; `flags` (may be null) selects gaming mode (CUBIC, gaming pacing and ACK policy).
// `rttStats`, `tracer` (may be null) and `clock` outlive the handlers.
[[nodiscard]] AckHandlers NewAckHandler(protocol::PacketNumber initialPacketNumber,
                                        protocol::ByteCount initialMaxDatagramSize,
                                        utils::RTTStats& rttStats, bool clientAddressValidated,
                                        bool enableECN, protocol::Perspective pers,
                                        const logging::ConnectionTracer* tracer,
                                        utils::Logger logger, const GamingModeFlags* flags,
                                        base::Clock& clock = base::RealClock());

}  // namespace quic::ackhandler
