#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>

#include "base/endpoint.h"
#include "quic/internal/utils/log.h"
#include "quic/packet_handler.h"

namespace quic {

// Stands in for a connection that closed itself: late packets are answered with its stored
// CONNECTION_CLOSE on the 1st, 2nd, 4th, 8th … packet, so that a peer that missed the close
// learns of it without letting anyone turn this side into an amplifier. Thread-safe.
class closedLocalConn final : public packetHandler {
 public:
  // Has the Transport send the stored CONNECTION_CLOSE to a remote address, from the local address
  // in the packet information.
  using SendPacket = std::function<void(const base::Endpoint& addr, const PacketInfo& info)>;

  closedLocalConn(SendPacket send_packet, utils::Logger logger)
      : sendPacket_(std::move(send_packet)), logger_(std::move(logger)) {}

  void closeWithTransportError(qerr::TransportErrorCode) override {}
  void destroy(base::Error) override {}
  void handlePacket(receivedPacket p) override;

 private:
  std::atomic<uint32_t> counter_{0};
  SendPacket sendPacket_;
  utils::Logger logger_;
};

// Stands in for a connection that the peer closed: every packet is dropped.
class closedRemoteConn final : public packetHandler {
 public:
  void closeWithTransportError(qerr::TransportErrorCode) override {}
  void destroy(base::Error) override {}
  void handlePacket(receivedPacket) override {}
};

}  // namespace quic
