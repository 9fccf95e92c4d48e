/*
 * Implements the in-memory streams and connections that stand in for real ones, with no network
 * behind them. A connection queues inbound streams in a channel: PushInbound fills it,
 * AcceptStream drains it, and closing the connection closes it. Resets and closes are stored in
 * atomics that a test can read back from its own thread.
 */
#include "p2p-stack/p2p/net/swarm/testing/fake_conn.h"

#include <mutex>

#include "p2p-stack/core/network/errors.h"

namespace p2p::swarm::testing {

base::Result<void> FakeStream::Close() { return {}; }

base::Result<size_t> FakeStream::Read(std::span<uint8_t> /*buf*/) {
  return std::unexpected(network::ErrReset);
}

base::Result<void> FakeStream::Reset() {
  reset_ = true;
  return {};
}

// The code is stored before the flag, so a thread that sees WasReset() return true also reads the
// matching code.
base::Result<void> FakeStream::ResetWithError(network::StreamErrorCode code) {
  code_ = code;
  reset_ = true;
  return {};
}

bool FakeConn::PushInbound(std::shared_ptr<network::MuxedStream> s) {
  return inbound_.TryPush(std::move(s));
}

base::Result<std::shared_ptr<network::MuxedStream>> FakeConn::AcceptStream() {
  // No context can end this wait; it takes a pushed stream or CloseWithError closing the channel.
  base::Result<std::shared_ptr<network::MuxedStream>> s = inbound_.Pop(base::Background());
  if (!s) return std::unexpected(network::ErrReset);
  return s;
}

// Each call counts and overwrites the code, including repeated ones. A configured closeError is
// returned only after the connection has been closed.
base::Result<void> FakeConn::CloseWithError(network::ConnErrorCode code) {
  ++closes_;
  code_ = code;
  closed_ = true;
  inbound_.Close();
  if (opts_.closeError) return std::unexpected(*opts_.closeError);
  return {};
}

base::Result<std::shared_ptr<network::MuxedStream>> FakeConn::OpenStream(const base::Context& ctx) {
  // Checked before closed_, so closing the connection does not release a hanging open; only the
  // end of the caller's context does, and its cause becomes the error.
  if (opts_.hangOpen) {
    (void)ctx.DoneEvent()->Wait(base::Background());
    return std::unexpected(ctx.Cause());
  }
  if (closed_) return std::unexpected(network::ErrReset);
  return std::make_shared<FakeStream>();
}

std::shared_ptr<network::ConnScope> FakeConn::Scope() const { return network::NullScope::Get(); }

network::ConnStats FakeConn::Stat() const {
  network::ConnStats s;
  s.Stats.Limited = opts_.limited;
  return s;
}

base::Result<base::Bytes> FakeDatagramConn::ReceiveDatagram(const base::Context& /*ctx*/) {
  return base::Bytes{1, 2, 3};
}

base::Result<void> FakeDatagramConn::SendDatagram(base::ByteSpan payload) {
  std::lock_guard lock(mu_);
  // Copied because the span does not own its bytes and the caller may reuse them after the call.
  sent_.emplace_back(payload.begin(), payload.end());
  return {};
}

std::vector<base::Bytes> FakeDatagramConn::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

}  // namespace p2p::swarm::testing
