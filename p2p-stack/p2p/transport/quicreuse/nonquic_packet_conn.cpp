/*
 * Presents a reference-counted shared QUIC transport as a packet socket by forwarding reads and
 * writes to it. One root context spans the object's life and a read deadline hangs a child context
 * on it, so Close ends a waiting read with or without a deadline. The destructor goes through
 * Close as well, and the once flag keeps the reference from being given back twice.
 */
#include "p2p-stack/p2p/transport/quicreuse/nonquic_packet_conn.h"

namespace p2p::quicreuse {

nonQUICPacketConn::nonQUICPacketConn(std::shared_ptr<refcountedTransport> transport,
                                     base::Clock& clock)
    : owningTransport_(std::move(transport)),
      clock_(clock),
      ctx_(base::WithCancel(base::Background())) {}

nonQUICPacketConn::~nonQUICPacketConn() { (void)Close(); }

base::Result<void> nonQUICPacketConn::Close() {
  std::call_once(closeOnce_, [this] {
    ctx_.second();
    owningTransport_->DecreaseCount();
  });
  return {};
}

base::Endpoint nonQUICPacketConn::LocalAddr() const { return owningTransport_->LocalAddr(); }

base::Result<size_t> nonQUICPacketConn::ReadFrom(std::span<uint8_t> buf, base::Endpoint& from) {
  // Copied under the lock and waited on outside it, so a blocked read does not hold up
  // SetReadDeadline.
  base::Context ctx = ctx_.first;
  {
    std::lock_guard lock(mu_);
    if (read_) ctx = read_->first;
  }
  auto got = owningTransport_->Transport().ReadNonQUICPacket(ctx, buf);
  if (!got) return std::unexpected(std::move(got).error());
  from = got->second;
  return got->first;
}

base::Result<void> nonQUICPacketConn::SetReadDeadline(base::Time deadline) {
  std::lock_guard lock(mu_);
  if (read_) read_->second();
  read_.reset();
  if (deadline != base::Time::max()) read_ = base::WithDeadline(ctx_.first, deadline, clock_);
  return {};
}

base::Result<size_t> nonQUICPacketConn::WriteTo(std::span<const uint8_t> b,
                                                const base::Endpoint& to) {
  return owningTransport_->Transport().WriteTo(b, to);
}

}  // namespace p2p::quicreuse
