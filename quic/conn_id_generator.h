#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "quic/connection_id_generator.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/wire/frame.h"
#include "quic/stateless_resetter.h"

namespace quic {

// How the generator reaches the routing table and the connection.
struct connIDGeneratorCallbacks {
  // Routes the ID to this connection.
  std::function<void(const protocol::ConnectionID&)> addConnectionID;
  // Unroutes the ID at once.
  std::function<void(const protocol::ConnectionID&)> removeConnectionID;
  // Unroutes the ID after the retirement delay.
  std::function<void(const protocol::ConnectionID&)> retireConnectionID;
  // Routes the IDs to a closed-connection stub (empty packet: the peer closed).
  std::function<void(const std::vector<protocol::ConnectionID>&, base::Bytes)> replaceWithClosed;
  std::function<void(std::unique_ptr<wire::Frame>)> queueControlFrame;
};

// The connection's own connection IDs, the ones the peer addresses its packets to: issued in
// NEW_CONNECTION_ID frames up to the peer's limit (at most 6 at once, the handshake ID included),
// replaced when the peer retires them, and kept routable in the Transport's table.
// Run task only; `generator` and `resetter` outlive it.
class connIDGenerator {
 public:
  // `initial_conn_id` is this side's first source ID (sequence 0); the server also passes the
  // destination ID the client chose, routed until the handshake completes.
  connIDGenerator(ConnectionIDGenerator& generator, const protocol::ConnectionID& initial_conn_id,
                  std::optional<protocol::ConnectionID> initial_client_dest_conn_id,
                  statelessResetter& resetter, connIDGeneratorCallbacks callbacks);

  // Issues IDs until min(limit, 6) are active. A generator failure is returned unchanged.
  [[nodiscard]] base::Result<void> SetMaxActiveConnIDs(uint64_t limit);
  // The peer's RETIRE_CONNECTION_ID, carried in a packet addressed to `sent_with_dest_conn_id`.
  // Fails with a PROTOCOL_VIOLATION transport error, or the generator's failure.
  [[nodiscard]] base::Result<void> Retire(uint64_t seq,
                                          const protocol::ConnectionID& sent_with_dest_conn_id);
  void SetHandshakeComplete();
  void RemoveAll();
  // Hands every ID to the routing table's closed-connection stub; `close_packet` is empty when
  // the peer closed.
  void ReplaceWithClosed(base::Bytes close_packet);

  static constexpr uint64_t kMaxIssuedConnectionIDs = 6;

 private:
  [[nodiscard]] base::Result<void> issueNewConnID();

  ConnectionIDGenerator& generator_;
  uint64_t highestSeq_ = 0;
  // Ordered by sequence number, so lists handed to the routing table are deterministic.
  std::map<uint64_t, protocol::ConnectionID> activeSrcConnIDs_;
  std::optional<protocol::ConnectionID> initialClientDestConnID_;
  statelessResetter& statelessResetter_;
  connIDGeneratorCallbacks callbacks_;
};

}  // namespace quic
