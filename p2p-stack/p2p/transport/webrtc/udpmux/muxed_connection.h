#pragma once

// One remote party's share of the mux's socket: the datagrams the mux routed to it, and writes
// straight to the socket.
// Threading: thread-safe; any number of writers, readers take turns.
// Ownership: the mux's tables hold it; it holds the socket, and the mux only weakly.

#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/buffer_pool.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/endpoint.h"
#include "base/result.h"
#include "base/time.h"
#include "quic/sys_conn.h"

namespace p2p::webrtc::udpmux {

class UDPMux;

struct packet {
  base::Buffer buf;
  base::Endpoint addr;
};

class muxedConnection final : public ::quic::PacketConn {
 public:
  muxedConnection(const base::Context& mux_ctx, std::weak_ptr<UDPMux> mux,
                  std::shared_ptr<::quic::PacketConn> socket, std::string ufrag);
  ~muxedConnection() override;

  // Takes every connection of its fragment out of the mux, once; nothing after the end.
  base::Result<void> Close() override;
  [[nodiscard]] base::Endpoint LocalAddr() const override { return socket_->LocalAddr(); }
  // The next datagram, cut to `buf`; the context's error once the connection has ended.
  [[nodiscard]] base::Result<size_t> ReadFrom(std::span<uint8_t> buf,
                                              base::Endpoint& from) override;
  [[nodiscard]] base::Result<size_t> WriteTo(std::span<const uint8_t> b,
                                             const base::Endpoint& to) override {
    return socket_->WriteTo(b, to);
  }
  // The shared socket has no deadlines or buffer sizes of a connection's own.
  base::Result<void> SetReadDeadline(base::Time) override { return {}; }
  base::Result<void> SetReadBuffer(int) override { return {}; }
  base::Result<void> SetWriteBuffer(int) override { return {}; }

  // Queues a datagram without waiting: "closed" after the end, "queue full" when full (the
  // buffer then goes back to its pool).
  [[nodiscard]] base::Result<void> Push(base::Buffer buf, const base::Endpoint& addr);
  // Ends the context and gives back every queued buffer; never waits.
  void close();

  [[nodiscard]] const std::string& Ufrag() const { return ufrag_; }
  [[nodiscard]] bool Ended() const { return ctx_.first.IsDone(); }

 private:
  const std::pair<base::Context, base::CancelFunc> ctx_;
  base::Chan<packet> queue_;
  const std::weak_ptr<UDPMux> mux_;
  const std::string ufrag_;
  const std::shared_ptr<::quic::PacketConn> socket_;
};

}  // namespace p2p::webrtc::udpmux
