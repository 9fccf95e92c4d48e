#pragma once

// What the QUIC-based transports see of the socket manager: the window-increase hook, the dial's
// association and the listener of one ALPN on a shared UDP socket. Implementations are
// thread-safe.

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/endpoint.h"
#include "base/result.h"
#include "p2p-stack/multiaddr/multiaddr.h"
#include "quic/interface.h"
#include "quic/tls_config.h"

namespace p2p::quicreuse {

// Whether a connection may grow its flow-control window by the given bytes.
using AllowWindowIncreaseFunc = std::function<bool(::quic::Connection&, uint64_t)>;

// The dial's association in its context: an object compared by identity; a dial with one
// prefers a socket on which that object listens.
inline constexpr base::ContextKey<const void*> associationKey{"quic association"};

// The connections of one ALPN on one UDP socket.
class QUICListener {
 public:
  virtual ~QUICListener() = default;
  // The next connection whose handshake completed; waits until `ctx` ends or the listener closes.
  [[nodiscard]] virtual base::Result<std::shared_ptr<::quic::Connection>> Accept(
      const base::Context& ctx) = 0;
  [[nodiscard]] virtual base::Endpoint Addr() const = 0;
  // The socket's address, one per QUIC version offered ("/ip4/…/udp/…/quic-v1").
  [[nodiscard]] virtual std::vector<multiaddr::Multiaddr> Multiaddrs() const = 0;
  virtual base::Result<void> Close() = 0;
};

}  // namespace p2p::quicreuse
