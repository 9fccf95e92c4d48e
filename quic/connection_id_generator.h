#pragma once

#include "base/result.h"
#include "quic/internal/protocol/connection_id.h"

namespace quic {

// Makes the connection IDs an endpoint issues. Every ID has ConnectionIDLen() bytes; a length of
// 0 means the endpoint issues no further IDs. Used from any connection's run task.
class ConnectionIDGenerator {
 public:
  virtual ~ConnectionIDGenerator() = default;
  [[nodiscard]] virtual int ConnectionIDLen() const = 0;
  [[nodiscard]] virtual base::Result<protocol::ConnectionID> GenerateConnectionID() = 0;
};

}  // namespace quic
