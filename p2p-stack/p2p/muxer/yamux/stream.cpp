/*
 * Moves bytes between callers and the session's receive task through state guarded by mu_.
 * Incoming data is charged to the receive credit by CheckIncoming, then buffered by PushData for
 * Read, which hands credit back in window updates. Write spends the send window and sleeps until
 * IncreaseSendWindow refills it. Methods that close, reset or set deadlines change fields under
 * mu_, release it, then call Wake, so that a waiting Read or Write looks at the state again. A
 * stream can finish once it has an error or both sides have sent their FIN.
 */
#include "p2p-stack/p2p/muxer/yamux/stream.h"

#include <algorithm>

#include "base/select.h"
#include "base/sync.h"
#include "p2p-stack/p2p/muxer/yamux/errors.h"
#include "p2p-stack/p2p/muxer/yamux/session.h"

namespace p2p::yamux {

namespace {

// Waits with `lock` released until `ready` holds or the deadline (read afresh after every wake,
// since a setter may move it) has come on `clock`; false on the deadline.
template <typename Ready>
bool WaitUntil(base::Signal& wake, std::unique_lock<base::Mutex>& lock, base::Clock& clock,
               const std::optional<base::Time>& deadline, Ready ready) {
  // The condition is tested before the deadline, so data or window that is already there wins even
  // when the deadline has passed.
  while (!ready()) {
    std::optional<base::Time> until = deadline;
    if (until && clock.Now() >= *until) return false;
    lock.unlock();
    base::Select select;
    select.OnSignal(wake, [] {});
    if (until) select.OnDeadline(clock, *until, [] {});
    select.Wait();
    lock.lock();
  }
  return true;
}

}  // namespace

Stream::Stream(std::weak_ptr<Session> session, uint32_t id, const Config& config,
               std::shared_ptr<MemoryManager> memory)
    : session_(std::move(session)),
      id_(id),
      config_(config),
      memory_(std::move(memory)),
      recv_window_(config.InitialStreamWindowSize),
      recv_credit_(config.InitialStreamWindowSize) {}

base::Result<size_t> Stream::Read(std::span<uint8_t> buf) {
  auto session = session_.lock();
  base::Duration rtt = session ? session->RTT() : base::Duration::zero();
  uint32_t update = 0;
  size_t n = 0;
  {
    std::unique_lock lock(mu_);
    bool ready = WaitUntil(read_wake_, lock, *config_.Clock, read_deadline_, [&] {
      return !recv_buf_.empty() || remote_fin_ || read_closed_ || err_.has_value();
    });
    // Buffered bytes come before any error, so what arrived ahead of a FIN or a session end is
    // still delivered. Once the buffer is empty, our own CloseRead outranks a stream error, which
    // outranks EOF; the time-out comes last.
    if (recv_buf_.empty()) {
      if (read_closed_) return std::unexpected(ErrReadClosed);
      if (err_) return std::unexpected(*err_);
      if (remote_fin_) return std::unexpected(base::kEOF);
      if (!ready) return std::unexpected(ErrTimeout);
      return 0;
    }
    n = std::min(buf.size(), recv_buf_.size());
    std::copy_n(recv_buf_.begin(), n, buf.begin());
    recv_buf_.erase(recv_buf_.begin(), recv_buf_.begin() + static_cast<std::ptrdiff_t>(n));
    consumed_ += n;
    // After a FIN or an error the peer is owed no more credit.
    if (!remote_fin_ && !err_) update = TakeWindowUpdate(config_.Clock->Now(), rtt);
  }
  if (update > 0 && session) SendControl(*session, 0, update);
  return n;
}

// Picks delta so that credit plus unread bytes equal the window again. With a window of 262144,
// 200000 bytes received and 131072 of them read, the credit is 62144 and 68928 bytes are buffered,
// so delta is 131072; had the window doubled first, it would be 393216. While rtt is zero, meaning
// not yet measured, the window does not grow.
uint32_t Stream::TakeWindowUpdate(base::Time now, base::Duration rtt) {
  // Updating only after half the window was read keeps window-update frames rare.
  if (consumed_ < recv_window_ / 2) return 0;
  // The reader emptied half the window within two round trips: the window limits the
  // throughput, so it grows, as far as the peer's scope grants the memory.
  if (rtt.count() > 0 && now - last_update_ < 2 * rtt &&
      recv_window_ < config_.MaxStreamWindowSize) {
    // Doubled in 64 bits so that a window of 2 GiB or more cannot wrap before the cap applies. If
    // the reservation is refused, the old window stays and the update is still made.
    uint32_t grown = std::min<uint64_t>(uint64_t{recv_window_} * 2, config_.MaxStreamWindowSize);
    if (!memory_ || memory_->ReserveMemory(grown - recv_window_, 128)) recv_window_ = grown;
  }
  // Credit the peer up to the full (possibly grown) window.
  uint64_t delta = recv_window_ - recv_credit_ - recv_buf_.size();
  recv_credit_ += delta;
  consumed_ = 0;
  last_update_ = now;
  return static_cast<uint32_t>(delta);
}

// A failure partway returns only the error, not how many bytes were already queued. Empty data
// returns 0 without looking at the stream's state.
base::Result<size_t> Stream::Write(std::span<const uint8_t> data) {
  auto session = session_.lock();
  if (!session) return std::unexpected(ErrSessionShutdown);
  size_t written = 0;
  while (written < data.size()) {
    size_t chunk = 0;
    {
      std::unique_lock lock(mu_);
      bool ready = WaitUntil(write_wake_, lock, *config_.Clock, write_deadline_,
                             [&] { return send_window_ > 0 || local_fin_ || err_.has_value(); });
      if (err_) return std::unexpected(*err_);
      if (local_fin_) return std::unexpected(ErrStreamClosed);
      if (!ready) return std::unexpected(ErrTimeout);
      // With 100 KiB to write, a window of 80 KiB and a 64 KiB message limit, the chunks are 64
      // KiB and 16 KiB; the last 20 KiB wait for a window update.
      chunk = std::min<uint64_t>({data.size() - written, send_window_, config_.MaxMessageSize});
      // Taken under the same lock as the check, so two writers cannot spend the same window.
      send_window_ -= chunk;
    }
    Header h{.Type = FrameType::kData, .StreamID = id_, .Length = static_cast<uint32_t>(chunk)};
    if (!session->Send(h, data.subspan(written, chunk)))
      return std::unexpected(session->EndError());
    written += chunk;
  }
  return written;
}

base::Result<void> Stream::CloseWrite() {
  {
    std::lock_guard lock(mu_);
    // A repeated call sends no second FIN, and a stream that was reset or lost its session sends
    // none at all.
    if (local_fin_ || err_) return {};
    local_fin_ = true;
  }
  Wake();
  SendControl(kFlagFIN, 0);
  MaybeFinish();
  return {};
}

base::Result<void> Stream::CloseRead() {
  uint64_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    read_closed_ = true;
    dropped = recv_buf_.size();
    recv_buf_.clear();
    // Dropped bytes count as read, so this mirrors the credit sent to the peer below.
    recv_credit_ += dropped;
  }
  Wake();
  // What we will never read must not hold the peer's window shut.
  if (dropped > 0) SendControl(0, static_cast<uint32_t>(dropped));
  return {};
}

base::Result<void> Stream::Close() {
  if (auto r = CloseRead(); !r) return r;
  return CloseWrite();
}

base::Result<void> Stream::Reset(uint32_t code) {
  {
    std::lock_guard lock(mu_);
    // The first error sticks, and with both directions finished there is nothing left to reset.
    if (err_ || (local_fin_ && remote_fin_)) return {};
    err_ = NewStreamError(code, false);
  }
  Wake();
  // The code travels in the length of a window update with RST: a peer that knows no codes
  // reads it as a plain reset and an ignored window delta.
  SendControl(kFlagRST, code);
  MaybeFinish();
  return {};
}

void Stream::SetDeadline(std::optional<base::Time> t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
}

void Stream::SetReadDeadline(std::optional<base::Time> t) {
  {
    std::lock_guard lock(mu_);
    read_deadline_ = t;
  }
  // A Read already waiting must wake to pick up the new deadline, which may be earlier than the
  // one it sleeps on.
  Wake();
}

void Stream::SetWriteDeadline(std::optional<base::Time> t) {
  {
    std::lock_guard lock(mu_);
    write_deadline_ = t;
  }
  Wake();
}

base::Result<void> Stream::CheckIncoming(uint32_t length) {
  std::lock_guard lock(mu_);
  // Runs on the announced length alone. With a credit of 1000, a length of 1001 is refused and
  // 1000 leaves zero, so the subtraction below cannot wrap.
  if (length > recv_credit_) {
    return std::unexpected(base::Errorf("{}: {} bytes on stream {} exceed its window of {}",
                                        ErrProtocol, length, id_, recv_credit_));
  }
  recv_credit_ -= length;
  return {};
}

void Stream::PushData(Session& session, base::Bytes data) {
  uint64_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    if (read_closed_ || err_) {
      dropped = data.size();
      // Undoes the charge made by CheckIncoming, since these bytes never reach the buffer.
      recv_credit_ += dropped;
    } else {
      recv_buf_.insert(recv_buf_.end(), data.begin(), data.end());
    }
  }
  Wake();
  if (dropped > 0) SendControl(session, 0, static_cast<uint32_t>(dropped));
}

void Stream::IncreaseSendWindow(uint32_t delta) {
  {
    std::lock_guard lock(mu_);
    send_window_ += delta;
  }
  Wake();
}

// Only records the FIN: bytes still buffered stay readable, and Read reports EOF after them.
void Stream::RemoteFinished() {
  {
    std::lock_guard lock(mu_);
    remote_fin_ = true;
  }
  Wake();
}

void Stream::RemoteReset(base::Error err) {
  {
    std::lock_guard lock(mu_);
    if (!err_) err_ = std::move(err);
    // Unlike SessionEnded, a remote reset discards unread data, so the reader sees the error at
    // once.
    recv_buf_.clear();
  }
  Wake();
}

void Stream::SessionEnded(base::Error err) {
  {
    std::lock_guard lock(mu_);
    if (!err_) err_ = std::move(err);
  }
  Wake();
}

bool Stream::MarkFinished() {
  {
    std::lock_guard lock(mu_);
    // Testing and setting finished_ under one lock lets a single caller through, so Done runs once
    // per stream.
    if (finished_ || !(err_ || (local_fin_ && remote_fin_))) return false;
    finished_ = true;
  }
  if (memory_) memory_->Done();
  return true;
}

void Stream::MaybeFinish() {
  if (!MarkFinished()) return;
  if (auto session = session_.lock()) session->RemoveStream(id_);
}

void Stream::SendControl(Session& session, uint16_t flags, uint32_t length) {
  session.Send(
      {.Type = FrameType::kWindowUpdate, .Flags = flags, .StreamID = id_, .Length = length});
}

void Stream::Wake() {
  read_wake_.Raise();
  write_wake_.Raise();
}

void Stream::SendControl(uint16_t flags, uint32_t length) {
  if (auto session = session_.lock()) SendControl(*session, flags, length);
}

}  // namespace p2p::yamux
