#pragma once

#include <sys/socket.h>

#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/endpoint.h"
#include "base/error.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/qerr/error_codes.h"
#include "quic/received_packet.h"

namespace quic {

// Whatever the Transport's routing table delivers datagrams to: a live connection or the stub that
// stands in for a closed one. Called from the Transport's receive task and, for `destroy`, from
// the workers of the map's Close; a handler registered under several IDs is destroyed once per ID,
// so `destroy` must be idempotent.
class packetHandler {
 public:
  virtual ~packetHandler() = default;
  virtual void closeWithTransportError(qerr::TransportErrorCode code) = 0;
  // Tears the connection down at once without sending anything.
  virtual void destroy(base::Error err) = 0;
  // Takes one received datagram, with its buffer.
  virtual void handlePacket(receivedPacket p) = 0;
  // Takes the datagrams of one socket read, in order, leaving `packets` moved from. A
  // connection takes them in one go, so that its run loop wakes once for all of them.
  virtual void handlePacketBatch(std::span<receivedPacket> packets) {
    for (receivedPacket& p : packets) handlePacket(std::move(p));
  }
};

// A complete, protected CONNECTION_CLOSE datagram that the Transport sends for a closed connection
// to `addr`, from the local address the triggering packet arrived on (`info`).
struct closePacket {
  base::Bytes payload;
  base::Endpoint addr{};
  PacketInfo info{};
};

// The routing table as the Transport and its connections use it. Thread-safe.
class packetHandlerManager {
 public:
  virtual ~packetHandlerManager() = default;
  // False, and the present entry stays, when `id` is already routed.
  [[nodiscard]] virtual bool Add(const protocol::ConnectionID& id,
                                 std::shared_ptr<packetHandler> handler) = 0;
  // Inserts or overwrites.
  virtual void AddResetToken(const protocol::StatelessResetToken& token,
                             std::shared_ptr<packetHandler> handler) = 0;
  // A new server connection under the client's chosen destination ID and its own first ID. Only
  // the first is tested: false when it is present; an entry under `new_id` is overwritten.
  [[nodiscard]] virtual bool AddWithConnID(const protocol::ConnectionID& client_dest_conn_id,
                                           const protocol::ConnectionID& new_id,
                                           std::shared_ptr<packetHandler> handler) = 0;
  // Destroys every routed handler with `err` and waits for that; a second call returns at once.
  virtual void Close(const base::Error& err) = 0;
  // Null when nothing is routed under `id`.
  [[nodiscard]] virtual std::shared_ptr<packetHandler> Get(const protocol::ConnectionID& id) = 0;
  [[nodiscard]] virtual std::shared_ptr<packetHandler> GetByResetToken(
      const protocol::StatelessResetToken& token) = 0;
  virtual void Remove(const protocol::ConnectionID& id) = 0;
  virtual void RemoveResetToken(const protocol::StatelessResetToken& token) = 0;
  // Routes every listed ID to one closed-connection stub for a while, then deletes them. With a
  // close packet the stub answers late packets with it; an empty one makes a stub that drops all.
  virtual void ReplaceWithClosed(const std::vector<protocol::ConnectionID>& ids,
                                 base::Bytes close_packet) = 0;
  // Keeps `id` routed for a while, then deletes it.
  virtual void Retire(const protocol::ConnectionID& id) = 0;
};

}  // namespace quic
