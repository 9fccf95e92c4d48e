#pragma once

#include <mutex>

#include "base/sync.h"
#include "quic/stream_interfaces.h"

namespace quic {

// The connection as one stream half sees it: notices pass through until the half reports its
// completion and are dropped from then on. The connection forgets a completed stream, so a notice
// that came later (a Write on one thread that lost the race with the completion on the run loop)
// would leave the framer holding a pointer to a stream that is gone; a completed half has nothing
// more to send anyway.
//
// Threading: a notice holds the gate while it passes on, so a completion that comes meanwhile
// waits for it and the connection sees the notice before the completion; the completion itself
// passes on without the gate held, because the connection may free the stream in there.
class completionGatedSender final : public streamSender {
 public:
  // `next` outlives the gate.
  explicit completionGatedSender(streamSender& next) : next_(next) {}

  void onHasConnectionData() override { next_.onHasConnectionData(); }
  void onHasStreamControlFrame(protocol::StreamID id, streamControlFrameGetter* getter) override {
    std::lock_guard lock(mutex_);
    if (!completed_) next_.onHasStreamControlFrame(id, getter);
  }
  void onHasStreamData(protocol::StreamID id, sendStreamI* stream) override {
    std::lock_guard lock(mutex_);
    if (!completed_) next_.onHasStreamData(id, stream);
  }
  void onStreamCompleted(protocol::StreamID id) override {
    {
      std::lock_guard lock(mutex_);
      completed_ = true;
    }
    next_.onStreamCompleted(id);
  }

 private:
  streamSender& next_;
  base::Mutex mutex_;
  bool completed_ = false;
};

}  // namespace quic
