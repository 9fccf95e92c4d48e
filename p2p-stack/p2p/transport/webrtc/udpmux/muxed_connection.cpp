#include "p2p-stack/p2p/transport/webrtc/udpmux/muxed_connection.h"

#include <algorithm>
#include <cstring>

#include "base/error.h"
#include "base/select.h"
#include "p2p-stack/p2p/transport/webrtc/udpmux/udpmux.h"

namespace p2p::webrtc::udpmux {

muxedConnection::muxedConnection(const base::Context& mux_ctx, std::weak_ptr<UDPMux> mux,
                                 std::shared_ptr<::quic::PacketConn> socket, std::string ufrag)
    : ctx_(base::WithCancel(mux_ctx)),
      queue_(kConnQueueSize),
      mux_(std::move(mux)),
      ufrag_(std::move(ufrag)),
      socket_(std::move(socket)) {}

muxedConnection::~muxedConnection() { close(); }

base::Result<void> muxedConnection::Close() {
  if (Ended()) return {};
  if (auto mux = mux_.lock()) mux->RemoveConnByUfrag(ufrag_);
  // A mux that is gone has nobody left to take this one out of a table.
  close();
  return {};
}

base::Result<size_t> muxedConnection::ReadFrom(std::span<uint8_t> buf, base::Endpoint& from) {
  std::optional<packet> got;
  base::Select()
      .OnReceive(queue_, [&](packet p) { got.emplace(std::move(p)); })
      .OnDone(ctx_.first, [] {})
      .Wait();
  if (!got) return std::unexpected(ctx_.first.Err().value_or(base::kCanceled));
  const size_t had = got->buf.Len();
  const size_t n = std::min(buf.size(), had);
  std::memcpy(buf.data(), got->buf.Data().data(), n);
  if (n < had) muxLog().Debugf("short read, had {}, read {}", had, n);
  from = got->addr;
  return n;
}

base::Result<void> muxedConnection::Push(base::Buffer buf, const base::Endpoint& addr) {
  if (Ended()) return std::unexpected(base::Error("closed"));
  if (queue_.TryPush(packet{std::move(buf), addr})) return {};
  // The channel closes together with the context, so a push racing close() cannot strand a
  // buffer in the queue.
  if (queue_.IsClosed()) return std::unexpected(base::Error("closed"));
  return std::unexpected(base::Error("queue full"));
}

void muxedConnection::close() {
  ctx_.second();
  queue_.Close();
  while (queue_.TryPop()) {
  }
}

}  // namespace p2p::webrtc::udpmux
