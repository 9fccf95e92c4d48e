#pragma once

#include <sys/socket.h>

#include "quic/internal/handshake/tls_config.h"

namespace quic::handshake {

// Stands in for a network connection in TLS callbacks, which learn the QUIC connection's
// addresses from it. QUIC carries the handshake itself, so nothing is read or written here.
class conn final : public NetConn {
 public:
  conn(const sockaddr_storage& local_addr, const sockaddr_storage& remote_addr)
      : localAddr_(local_addr), remoteAddr_(remote_addr) {}

  [[nodiscard]] base::Result<size_t> Read(std::span<uint8_t> /*buf*/) override { return 0; }
  [[nodiscard]] base::Result<size_t> Write(base::ByteSpan /*data*/) override { return 0; }
  [[nodiscard]] base::Result<void> Close() override { return {}; }
  [[nodiscard]] sockaddr_storage LocalAddr() const override { return localAddr_; }
  [[nodiscard]] sockaddr_storage RemoteAddr() const override { return remoteAddr_; }
  [[nodiscard]] base::Result<void> SetDeadline(base::Time /*t*/) override { return {}; }
  [[nodiscard]] base::Result<void> SetReadDeadline(base::Time /*t*/) override { return {}; }
  [[nodiscard]] base::Result<void> SetWriteDeadline(base::Time /*t*/) override { return {}; }

 private:
  sockaddr_storage localAddr_;
  sockaddr_storage remoteAddr_;
};

}  // namespace quic::handshake
