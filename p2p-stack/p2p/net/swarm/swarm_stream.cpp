/*
 * Ties a multiplexed stream to its connection, resource scope and protocol, and reports its
 * traffic to the swarm's bandwidth reporter. Close, Reset and ResetWithError act on the
 * multiplexed stream first and then run closeAndRemoveStream, which takes effect once. Removal of
 * an inbound stream also needs completeAcceptStreamGoroutine; two flags under closeMx_ let
 * whichever comes second do it.
 */
#include "p2p-stack/p2p/net/swarm/swarm_stream.h"

#include <fmt/format.h>

#include "p2p-stack/p2p/net/swarm/swarm.h"

namespace p2p::swarm {

// A stream that is not inbound has no hand-off to wait for, so its flag starts out true and
// closing alone removes it.
Stream::Stream(uint64_t id, std::shared_ptr<network::MuxedStream> stream,
               std::shared_ptr<swarm::Conn> conn,
               std::shared_ptr<network::StreamManagementScope> scope, network::Stats stat)
    : id_(id),
      stream_(std::move(stream)),
      conn_(std::move(conn)),
      scope_(std::move(scope)),
      acceptStreamGoroutineCompleted_(stat.Direction != network::Direction::DirInbound),
      stat_(std::move(stat)) {}

std::shared_ptr<network::Conn> Stream::Conn() const { return conn_; }

std::string Stream::ID() const { return fmt::format("{}-{}", conn_->ID(), id_); }

std::string Stream::String() const {
  return fmt::format("<swarm.Stream[{}] {} ({}) <-> {} ({})>", conn_->ConnState().StreamMultiplexer,
                     conn_->LocalMultiaddr(), conn_->LocalPeer(), conn_->RemoteMultiaddr(),
                     conn_->RemotePeer());
}

protocol::ID Stream::Protocol() const {
  std::shared_ptr<protocol::ID> p = protocol_.load();
  return p ? *p : protocol::ID();
}

base::Result<void> Stream::SetProtocol(const protocol::ID& proto) {
  // The scope decides first; if it refuses, the previous protocol stays in place.
  if (base::Result<void> res = scope_->SetProtocol(proto); !res) return res;
  protocol_.store(std::make_shared<protocol::ID>(proto));
  return {};
}

base::Result<size_t> Stream::Read(std::span<uint8_t> buf) {
  base::Result<size_t> n = stream_->Read(buf);
  if (metrics::Reporter* bwc = conn_->swarm_.bwc_.get()) {
    // A failed call is still reported, with a count of 0.
    int64_t count = n ? static_cast<int64_t>(*n) : 0;
    bwc->LogRecvMessage(count);
    bwc->LogRecvMessageStream(count, Protocol(), conn_->RemotePeer());
  }
  return n;
}

base::Result<size_t> Stream::Write(std::span<const uint8_t> data) {
  base::Result<size_t> n = stream_->Write(data);
  if (metrics::Reporter* bwc = conn_->swarm_.bwc_.get()) {
    int64_t count = n ? static_cast<int64_t>(*n) : 0;
    bwc->LogSentMessage(count);
    bwc->LogSentMessageStream(count, Protocol(), conn_->RemotePeer());
  }
  return n;
}

base::Result<void> Stream::Close() {
  base::Result<void> res = stream_->Close();
  closeAndRemoveStream();
  return res;
}

base::Result<void> Stream::Reset() {
  base::Result<void> res = stream_->Reset();
  closeAndRemoveStream();
  return res;
}

base::Result<void> Stream::ResetWithError(network::StreamErrorCode code) {
  base::Result<void> res = stream_->ResetWithError(code);
  closeAndRemoveStream();
  return res;
}

void Stream::closeAndRemoveStream() {
  bool remove = false;
  {
    std::lock_guard lock(closeMx_);
    if (isClosed_) return;
    isClosed_ = true;
    remove = acceptStreamGoroutineCompleted_;
  }
  // Called after closeMx_ is released, so the connection's own locking never nests inside it.
  if (remove) conn_->removeStream(*this);
  // Reached once per stream thanks to isClosed_; a second Done would unbalance the count.
  conn_->swarm_.refs_.Done();
}

void Stream::completeAcceptStreamGoroutine() {
  bool remove = false;
  {
    std::lock_guard lock(closeMx_);
    if (acceptStreamGoroutineCompleted_) return;
    acceptStreamGoroutineCompleted_ = true;
    remove = isClosed_;
  }
  if (remove) conn_->removeStream(*this);
}

}  // namespace p2p::swarm
