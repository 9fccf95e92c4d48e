#pragma once

// One QUIC listener per listening socket, on which several protocols listen side by side: the
// TLS handshake takes the settings of the first ALPN the client offers that a protocol
// registered, and one accept task hands each connection to the queue of its negotiated ALPN.
// Threading: thread-safe. A protocol's own TLS chooser and window-increase function run under
// the protocol lock and must not add or remove protocols on the same socket.
// Ownership: holds one reference on its socket until its accept task ends.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/event.h"
#include "base/sync.h"
#include "base/task.h"
#include "p2p-stack/p2p/transport/quicreuse/reuse.h"
#include "p2p-stack/p2p/transport/quicreuse/socket_layer.h"
#include "quic/config.h"

namespace p2p::quicreuse {

// Connections of one protocol waiting to be accepted; one more is turned away.
inline constexpr size_t kAcceptQueueLength = 16;
// Application error codes of connections turned away.
inline constexpr uint64_t kQueueFullErrorCode = 1;
inline constexpr uint64_t kClosingErrorCode = 0x1006;

class protocolListener;

class quicListener final : public std::enable_shared_from_this<quicListener> {
 public:
  // Starts the QUIC listener and the accept task on `transport`, taking over the reference the
  // caller holds on it.
  [[nodiscard]] static base::Result<std::shared_ptr<quicListener>> newQuicListener(
      std::shared_ptr<refcountedTransport> transport, const ::quic::Config& server_config);
  ~quicListener();

  // Registers the ALPNs of `tls`; `on_removed` runs, without the protocol lock, once the
  // protocol listener closed.
  [[nodiscard]] base::Result<std::shared_ptr<QUICListener>> Add(
      const ::quic::handshake::TLSConfig& tls, AllowWindowIncreaseFunc allow,
      std::function<void()> on_removed);
  // Closes the QUIC listener and waits for the accept task.
  base::Result<void> Close();
  // The TLS settings for a client's hello: those of the first offered ALPN that is registered,
  // or what that protocol's own chooser gives.
  [[nodiscard]] base::Result<std::optional<::quic::handshake::TLSConfig>> chooseConfig(
      ::quic::handshake::ClientHelloInfo& hello);

  [[nodiscard]] const std::shared_ptr<refcountedTransport>& Transport() const { return transport_; }

 private:
  struct protoConf {
    std::shared_ptr<protocolListener> ln;
    ::quic::handshake::TLSConfig tlsConf;
    AllowWindowIncreaseFunc allowWindowIncrease;
  };
  explicit quicListener(std::shared_ptr<refcountedTransport> transport);
  [[nodiscard]] bool allowWindowIncrease(::quic::Connection& conn, uint64_t size);
  void Run(const base::Context& ctx);
  void remove(const std::vector<std::string>& protos);

  const std::shared_ptr<refcountedTransport> transport_;
  std::shared_ptr<::quic::Listener> l_;
  std::vector<multiaddr::Multiaddr> addrs_;
  base::Mutex protocolsMu_;
  std::map<std::string, protoConf> protocols_;
  // The accept task has ended; guarded by protocolsMu_.
  bool stopped_ = false;
  std::unique_ptr<base::Task> acceptTask_;
};

}  // namespace p2p::quicreuse
