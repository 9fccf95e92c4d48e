#pragma once

#include <sys/socket.h>

#include "base/endpoint.h"
#include "quic/internal/handshake/tls_config.h"

namespace quic::handshake {

// Stands in for a network connection in TLS callbacks, which learn the QUIC connection's
// addresses from it. QUIC carries the handshake itself, so nothing is read or written here.
class conn final : public NetConn {
 public:
  conn(const base::Endpoint& local_addr, const base::Endpoint& remote_addr)
      : localAddr_(local_addr), remoteAddr_(remote_addr) {}

  [[nodiscard]] base::Result<size_t> Read(std::span<uint8_t> /*buf*/) override { return 0; }
  [[nodiscard]] base::Result<size_t> Write(base::ByteSpan /*data*/) override { return 0; }
  [[nodiscard]] base::Result<void> Close() override { return {}; }
  [[nodiscard]] base::Endpoint LocalAddr() const override { return localAddr_; }
  [[nodiscard]] base::Endpoint RemoteAddr() const override { return remoteAddr_; }
  [[nodiscard]] base::Result<void> SetDeadline(base::Time /*t*/) override { return {}; }
  [[nodiscard]] base::Result<void> SetReadDeadline(base::Time /*t*/) override { return {}; }
  [[nodiscard]] base::Result<void> SetWriteDeadline(base::Time /*t*/) override { return {}; }

 private:
  base::Endpoint localAddr_;
  base::Endpoint remoteAddr_;
};

}  // namespace quic::handshake
