#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/endpoint.h"
#include "base/result.h"
#include "quic/sys_conn.h"

namespace p2p::webrtc::ice {

// What a lite agent asks of the mux that shares the listener's one socket between connections.
// Threading: thread-safe.
class UDPMux {
 public:
  virtual ~UDPMux() = default;
  virtual base::Result<void> Close() = 0;
  // The packet connection of the remote party that checks with `ufrag`, as seen on the listen
  // address `addr` (one of GetListenAddresses()).
  [[nodiscard]] virtual base::Result<std::shared_ptr<::quic::PacketConn>> GetConn(
      std::string_view ufrag, const base::Endpoint& addr) = 0;
  [[nodiscard]] virtual std::vector<base::Endpoint> GetListenAddresses() const = 0;
  // Drops and closes every connection of `ufrag`.
  virtual void RemoveConnByUfrag(std::string_view ufrag) = 0;
};

}  // namespace p2p::webrtc::ice
