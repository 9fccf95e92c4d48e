#pragma once

// The non-QUIC datagrams of a listening socket as a packet socket of their own, so that another
// protocol (STUN, DTLS) runs on the QUIC port. Writes leave from the shared socket.
// Threading: thread-safe. Ownership: holds one reference on the socket until Close.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/sync.h"
#include "p2p-stack/p2p/transport/quicreuse/reuse.h"
#include "quic/sys_conn.h"

namespace p2p::quicreuse {

class nonQUICPacketConn final : public ::quic::PacketConn {
 public:
  // Takes over a reference the caller holds on `transport`.
  nonQUICPacketConn(std::shared_ptr<refcountedTransport> transport, base::Clock& clock);
  ~nonQUICPacketConn() override;

  // Ends a waiting read and releases the socket, once.
  base::Result<void> Close() override;
  [[nodiscard]] base::Endpoint LocalAddr() const override;
  [[nodiscard]] base::Result<size_t> ReadFrom(std::span<uint8_t> buf,
                                              base::Endpoint& from) override;
  // base::Time::max() removes the deadline.
  base::Result<void> SetReadDeadline(base::Time deadline) override;
  [[nodiscard]] base::Result<size_t> WriteTo(std::span<const uint8_t> b,
                                             const base::Endpoint& to) override;
  // The shared socket's buffers belong to QUIC.
  base::Result<void> SetReadBuffer(int) override { return {}; }
  base::Result<void> SetWriteBuffer(int) override { return {}; }

 private:
  const std::shared_ptr<refcountedTransport> owningTransport_;
  base::Clock& clock_;
  // Lives as long as the packet socket; Close cancels it.
  const std::pair<base::Context, base::CancelFunc> ctx_;
  base::Mutex mu_;  // guards read_
  // The context of the current read deadline.
  std::optional<std::pair<base::Context, base::CancelFunc>> read_;
  std::once_flag closeOnce_;
};

}  // namespace p2p::quicreuse
