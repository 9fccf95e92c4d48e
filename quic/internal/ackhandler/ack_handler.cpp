/*
 * Assembles the sending and receiving ACK handlers of one connection, resolving the gaming-mode
 * flags to a bool for the first and passing them on as given to the second.
 */
#include "quic/internal/ackhandler/ack_handler.h"

#include <utility>

namespace quic::ackhandler {

AckHandlers NewAckHandler(protocol::PacketNumber initialPacketNumber,
                          protocol::ByteCount initialMaxDatagramSize, utils::RTTStats& rttStats,
                          bool clientAddressValidated, bool enableECN, protocol::Perspective pers,
                          const logging::ConnectionTracer* tracer, utils::Logger logger,
                          const GamingModeFlags* flags, base::Clock& clock) {
  const bool gamingMode = IsGamingMode(flags);
  // Must be built first, because the received-packet handler is given a reference to it. Moving
  // the unique_ptr into the result does not move the object, so that reference stays valid.
  auto sent = std::make_unique<sentPacketHandler>(initialPacketNumber, initialMaxDatagramSize,
                                                  rttStats, clientAddressValidated, enableECN, pers,
                                                  tracer, logger, gamingMode, clock);
  if (gamingMode) logger.Debugf("Auto-enabled gaming mode optimizations for datagram traffic");
  std::unique_ptr<ReceivedPacketHandler> received =
      newReceivedPacketHandler(*sent, std::move(logger), flags);
  return AckHandlers{.sent = std::move(sent), .received = std::move(received)};
}

}  // namespace quic::ackhandler
