#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "base/context.h"
#include "base/event.h"
#include "base/result.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/sync.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/protocol/stream.h"
#include "quic/internal/wire/stream_limit_frames.h"
#include "quic/streams_map_errors.h"

namespace quic {

// The streams of one kind the peer opens, within the local limit. A frame naming stream n opens
// every lower-numbered one too; the application accepts them strictly in number order. Each
// accepted stream that finishes raises the peer's limit by one (MAX_STREAMS).
//
// Threading: thread-safe; application tasks accept, the run loop does the rest. Waiting happens
// with the lock released. T offers closeForShutdown.
template <typename T>
class incomingStreamsMap {
 public:
  using NewStream = std::function<std::shared_ptr<T>(protocol::StreamNum)>;
  using QueueMaxStreamID = std::function<void(std::unique_ptr<wire::MaxStreamsFrame>)>;

  incomingStreamsMap(protocol::StreamType type, NewStream new_stream, uint64_t max_streams,
                     QueueMaxStreamID queue_max_streams)
      : streamType_(type),
        maxStream_{static_cast<int64_t>(max_streams)},
        maxNumStreams_(max_streams),
        newStream_(std::move(new_stream)),
        queueMaxStreamID_(std::move(queue_max_streams)) {}

  // The next stream in number order, also one that already finished; waits until ctx is done.
  [[nodiscard]] base::Result<std::shared_ptr<T>> AcceptStream(const base::Context& ctx) {
    (void)newStreamChan_.TryTake();
    std::unique_lock lock(mutex_);
    while (true) {
      if (closeErr_) return std::unexpected(*closeErr_);
      if (streams_.contains(nextStreamToAccept_.value)) break;
      lock.unlock();
      bool cancelled = false;
      base::Select wait;
      wait.OnDone(ctx, [&cancelled] { cancelled = true; });
      wait.OnSignal(newStreamChan_, [] {});
      wait.OnEvent(closed_, [] {});
      wait.Wait();
      if (cancelled) return std::unexpected(*ctx.Err());
      lock.lock();
    }
    const protocol::StreamNum num = nextStreamToAccept_;
    ++nextStreamToAccept_.value;
    Entry& entry = streams_.at(num.value);
    std::shared_ptr<T> s = entry.stream;
    if (entry.shouldDelete) {
      if (auto deleted = deleteStream(num); !deleted) return std::unexpected(deleted.error());
    }
    return s;
  }

  // The stream (nullptr once it was deleted or has finished), opening it and every lower one
  // first; an error above the limit.
  [[nodiscard]] base::Result<std::shared_ptr<T>> GetOrOpenStream(protocol::StreamNum num) {
    {
      std::shared_lock lock(mutex_);
      if (num > maxStream_) {
        return std::unexpected(
            NewStreamError("peer tried to open stream {} (current limit: {})", {num, maxStream_}));
      }
      if (num < nextStreamToOpen_) return lookup(num);
    }
    std::lock_guard lock(mutex_);
    if (num < nextStreamToOpen_) return lookup(num);
    for (protocol::StreamNum n = nextStreamToOpen_; n <= num; ++n.value) {
      streams_[n.value] = Entry{newStream_(n), false};
      newStreamChan_.Raise();
    }
    nextStreamToOpen_ = protocol::StreamNum{num.value + 1};
    return streams_.at(num.value).stream;
  }

  [[nodiscard]] base::Result<void> DeleteStream(protocol::StreamNum num) {
    std::lock_guard lock(mutex_);
    return deleteStream(num);
  }

  void CloseWithError(const base::Error& err) {
    {
      std::lock_guard lock(mutex_);
      closeErr_ = err;
      for (auto& [num, entry] : streams_) entry.stream->closeForShutdown(err);
    }
    closed_.Fire();
  }

 private:
  struct Entry {
    std::shared_ptr<T> stream;
    // Finished before the application accepted it: deleted once accepted.
    bool shouldDelete = false;
  };

  std::shared_ptr<T> lookup(protocol::StreamNum num) const {
    auto it = streams_.find(num.value);
    if (it == streams_.end() || it->second.shouldDelete) return nullptr;
    return it->second.stream;
  }

  base::Result<void> deleteStream(protocol::StreamNum num) {
    auto it = streams_.find(num.value);
    if (it == streams_.end()) {
      return std::unexpected(NewStreamError("tried to delete unknown incoming stream {}", {num}));
    }
    if (num >= nextStreamToAccept_) {
      if (it->second.shouldDelete) {
        return std::unexpected(
            NewStreamError("tried to delete incoming stream {} multiple times", {num}));
      }
      it->second.shouldDelete = true;
      return {};
    }
    streams_.erase(it);
    // Unaccepted and unfinished streams keep counting against the limit.
    const uint64_t stored = streams_.size();
    if (maxNumStreams_ > stored) {
      const uint64_t room = maxNumStreams_ - stored;
      if (room <= static_cast<uint64_t>(protocol::kMaxStreamCount) &&
          static_cast<uint64_t>(nextStreamToOpen_.value) - 1 + room <=
              static_cast<uint64_t>(protocol::kMaxStreamCount)) {
        maxStream_ = protocol::StreamNum{nextStreamToOpen_.value + static_cast<int64_t>(room) - 1};
        auto frame = std::make_unique<wire::MaxStreamsFrame>();
        frame->Type = streamType_;
        frame->MaxStreamNum = maxStream_;
        queueMaxStreamID_(std::move(frame));
      }
    }
    return {};
  }

  mutable base::RWMutex mutex_;
  base::Signal newStreamChan_;
  // Fired once the connection ended: wakes every waiting AcceptStream.
  base::Event closed_;
  const protocol::StreamType streamType_;
  std::unordered_map<int64_t, Entry> streams_;
  protocol::StreamNum nextStreamToAccept_{1};
  protocol::StreamNum nextStreamToOpen_{1};
  protocol::StreamNum maxStream_;
  const uint64_t maxNumStreams_;
  NewStream newStream_;
  QueueMaxStreamID queueMaxStreamID_;
  std::optional<base::Error> closeErr_;
};

}  // namespace quic
