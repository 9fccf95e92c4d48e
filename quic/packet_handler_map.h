#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/task.h"
#include "base/time.h"
#include "quic/internal/utils/log.h"
#include "quic/packet_handler.h"

namespace quic {

// The Transport's routing table: the connection IDs its connections issued and the stateless
// reset tokens their peers gave, each pointing to a packet handler. Retired IDs and the IDs of
// closed connections stay routable for 5 s (late packets still find their connection or its
// stub), on timers of `clock` that Close and the destructor stop.
// Threading: every operation is thread-safe and holds the lock only for table work, so a
// handler's `destroy` may call back into the map. The map shares ownership of its handlers.
class packetHandlerMap final : public packetHandlerManager {
 public:
  // `enqueue_close_packet` is the Transport's close-packet queue; it is called from the receive
  // task and must not block. The usage logger runs only when `logger` logs debug lines now.
  // `clock` outlives the map.
  packetHandlerMap(std::function<void(closePacket)> enqueue_close_packet, utils::Logger logger,
                   base::Clock& clock = base::RealClock());
  ~packetHandlerMap() override;
  packetHandlerMap(const packetHandlerMap&) = delete;
  packetHandlerMap& operator=(const packetHandlerMap&) = delete;

  [[nodiscard]] bool Add(const protocol::ConnectionID& id,
                         std::shared_ptr<packetHandler> handler) override;
  void AddResetToken(const protocol::StatelessResetToken& token,
                     std::shared_ptr<packetHandler> handler) override;
  [[nodiscard]] bool AddWithConnID(const protocol::ConnectionID& client_dest_conn_id,
                                   const protocol::ConnectionID& new_id,
                                   std::shared_ptr<packetHandler> handler) override;
  // Destroys each entry (a handler under three IDs sees three calls) on at most kCloseWorkers
  // threads, the caller's included, and waits for them. Stops the pending deletions; the tables
  // keep their entries.
  void Close(const base::Error& err) override;
  [[nodiscard]] std::shared_ptr<packetHandler> Get(const protocol::ConnectionID& id) override;
  [[nodiscard]] std::shared_ptr<packetHandler> GetByResetToken(
      const protocol::StatelessResetToken& token) override;
  void Remove(const protocol::ConnectionID& id) override;
  void RemoveResetToken(const protocol::StatelessResetToken& token) override;
  void ReplaceWithClosed(const std::vector<protocol::ConnectionID>& ids,
                         base::Bytes close_packet) override;
  // After Close the entry simply stays: no timer is armed any more.
  void Retire(const protocol::ConnectionID& id) override;

  static constexpr base::Duration deleteRetiredConnsAfter = base::seconds(5);
  static constexpr size_t kCloseWorkers = 8;

 private:
  struct State;
  // Shared with the deletion timers and the usage logger, which may still be running when the
  // map goes away.
  std::shared_ptr<State> state_;
  std::unique_ptr<base::Task> usage_logger_;
};

[[nodiscard]] std::unique_ptr<packetHandlerMap> newPacketHandlerMap(
    std::function<void(closePacket)> enqueue_close_packet, utils::Logger logger,
    base::Clock& clock = base::RealClock());

}  // namespace quic
