#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "base/context.h"
#include "base/result.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/sync.h"
#include "quic/internal/protocol/stream.h"
#include "quic/internal/wire/stream_limit_frames.h"
#include "quic/streams_map_errors.h"

namespace quic {

// The streams of one kind this endpoint opens, within the peer's limit. Waiting opens are served
// strictly in arrival order, one wake-up at a time, and OpenStream never overtakes them. A
// STREAMS_BLOCKED goes out once per limit value when an open is held back.
//
// Threading: thread-safe; application tasks open, the run loop does the rest. Waiting happens with
// the lock released. T offers updateSendWindow and closeForShutdown.
template <typename T>
class outgoingStreamsMap {
 public:
  using NewStream = std::function<std::shared_ptr<T>(protocol::StreamNum)>;
  using QueueStreamIDBlocked = std::function<void(std::unique_ptr<wire::StreamsBlockedFrame>)>;

  outgoingStreamsMap(protocol::StreamType type, NewStream new_stream,
                     QueueStreamIDBlocked queue_blocked)
      : streamType_(type),
        newStream_(std::move(new_stream)),
        queueStreamIDBlocked_(std::move(queue_blocked)) {}

  // Fails at once, temporarily, when no credit is left.
  [[nodiscard]] base::Result<std::shared_ptr<T>> OpenStream() {
    std::lock_guard lock(mutex_);
    if (closeErr_) return std::unexpected(*closeErr_);
    if (!openQueue_.empty() || nextStream_ > maxStream_) {
      maybeSendBlockedFrame();
      return std::unexpected(NewStreamOpenErr(NewStreamLimitReachedError()));
    }
    return openStream();
  }

  // Waits for credit, behind the opens that came first, or until ctx is done.
  [[nodiscard]] base::Result<std::shared_ptr<T>> OpenStreamSync(const base::Context& ctx) {
    std::unique_lock lock(mutex_);
    if (closeErr_) return std::unexpected(*closeErr_);
    if (ctx.IsDone()) return std::unexpected(*ctx.Err());
    if (openQueue_.empty() && nextStream_ <= maxStream_) return openStream();

    auto wake = std::make_shared<base::Signal>();
    const uint64_t position = highestInQueue_++;
    if (openQueue_.empty()) lowestInQueue_ = position;
    openQueue_[position] = wake;
    maybeSendBlockedFrame();
    while (true) {
      lock.unlock();
      bool cancelled = false;
      base::Select wait;
      wait.OnDone(ctx, [&cancelled] { cancelled = true; });
      wait.OnSignal(*wake, [] {});
      wait.Wait();
      lock.lock();
      if (cancelled) {
        openQueue_.erase(position);
        // The wake-up may have been meant for this call: pass the credit on.
        if (nextStream_ <= maxStream_) unblockOpenSync();
        return std::unexpected(*ctx.Err());
      }
      if (closeErr_) return std::unexpected(*closeErr_);
      if (nextStream_ > maxStream_) continue;
      std::shared_ptr<T> s = openStream();
      openQueue_.erase(position);
      lowestInQueue_ = position + 1;
      unblockOpenSync();
      return s;
    }
  }

  // The stream, or nullptr once deleted; an error for a number not opened yet.
  [[nodiscard]] base::Result<std::shared_ptr<T>> GetStream(protocol::StreamNum num) {
    std::shared_lock lock(mutex_);
    if (num >= nextStream_) {
      return std::unexpected(NewStreamError("peer attempted to open stream {}", {num}));
    }
    auto it = streams_.find(num.value);
    return it == streams_.end() ? nullptr : it->second;
  }

  [[nodiscard]] base::Result<void> DeleteStream(protocol::StreamNum num) {
    std::lock_guard lock(mutex_);
    if (streams_.erase(num.value) == 0) {
      return std::unexpected(NewStreamError("tried to delete unknown outgoing stream {}", {num}));
    }
    return {};
  }

  // The peer's limit grew (limits only grow).
  void SetMaxStream(protocol::StreamNum num) {
    std::lock_guard lock(mutex_);
    if (num <= maxStream_) return;
    maxStream_ = num;
    blockedSent_ = false;
    if (maxStream_.value < nextStream_.value - 1 + static_cast<int64_t>(openQueue_.size())) {
      maybeSendBlockedFrame();
    }
    unblockOpenSync();
  }

  void UpdateSendWindow(protocol::ByteCount limit) {
    std::lock_guard lock(mutex_);
    for (auto& [num, s] : streams_) s->updateSendWindow(limit);
  }

  // How many OpenStreamSync calls wait for credit.
  [[nodiscard]] size_t NumWaiting() {
    std::shared_lock lock(mutex_);
    return openQueue_.size();
  }

  void CloseWithError(const base::Error& err) {
    std::lock_guard lock(mutex_);
    closeErr_ = err;
    for (auto& [num, s] : streams_) s->closeForShutdown(err);
    for (auto& [position, wake] : openQueue_) wake->Raise();
  }

 private:
  std::shared_ptr<T> openStream() {
    std::shared_ptr<T> s = newStream_(nextStream_);
    streams_[nextStream_.value] = s;
    ++nextStream_.value;
    return s;
  }

  // Wakes the first open still waiting, and only that one.
  void unblockOpenSync() {
    auto it = openQueue_.lower_bound(lowestInQueue_);
    if (it != openQueue_.end()) it->second->Raise();
  }

  void maybeSendBlockedFrame() {
    if (blockedSent_) return;
    auto frame = std::make_unique<wire::StreamsBlockedFrame>();
    frame->Type = streamType_;
    frame->StreamLimit = maxStream_.value < 0 ? protocol::StreamNum{0} : maxStream_;
    queueStreamIDBlocked_(std::move(frame));
    blockedSent_ = true;
  }

  base::RWMutex mutex_;
  const protocol::StreamType streamType_;
  std::unordered_map<int64_t, std::shared_ptr<T>> streams_;
  std::map<uint64_t, std::shared_ptr<base::Signal>> openQueue_;
  uint64_t lowestInQueue_ = 0;
  uint64_t highestInQueue_ = 0;
  protocol::StreamNum nextStream_{1};
  // None allowed until the peer's first limit arrives.
  protocol::StreamNum maxStream_{-1};
  bool blockedSent_ = false;
  NewStream newStream_;
  QueueStreamIDBlocked queueStreamIDBlocked_;
  std::optional<base::Error> closeErr_;
};

}  // namespace quic
