/*
 * Fills packets with queued control frames and with STREAM frames pulled from registered streams
 * on demand. Append is where it meets: one waiting PATH_RESPONSE goes first, then the control
 * frames that streams hand out, then the framer's own queue, and the room left goes to the streams
 * in turn. Two mutexes split stream state from control-frame state, and code that holds both takes
 * control_frame_mutex_ first. A BLOCKED frame that no longer fits moves to the control-frame queue
 * for a later packet.
 */
#include "quic/framer.h"

#include <algorithm>
#include <utility>

#include "quic/internal/wire/flow_control_frames.h"
#include "quic/internal/wire/stream_limit_frames.h"
#include "quic/quicvarint/varint.h"

namespace quic {
namespace {

// Flow-control state announced during a rejected 0-RTT attempt is void.
bool IsFlowControlFrame(const wire::Frame& f) {
  return dynamic_cast<const wire::MaxDataFrame*>(&f) != nullptr ||
         dynamic_cast<const wire::MaxStreamDataFrame*>(&f) != nullptr ||
         dynamic_cast<const wire::MaxStreamsFrame*>(&f) != nullptr ||
         dynamic_cast<const wire::DataBlockedFrame*>(&f) != nullptr ||
         dynamic_cast<const wire::StreamDataBlockedFrame*>(&f) != nullptr ||
         dynamic_cast<const wire::StreamsBlockedFrame*>(&f) != nullptr;
}

}  // namespace

framer::framer(flowcontrol::ConnectionFlowController& flow_controller)
    : conn_flow_controller_(flow_controller) {}

bool framer::HasData() {
  {
    // mutex_ is released before control_frame_mutex_ is taken: holding it would reverse Append's
    // lock order and could deadlock. The id of a removed stream stays queued, so true does not
    // promise that Append will add a frame.
    std::lock_guard lock(mutex_);
    if (!stream_queue_.Empty()) return true;
  }
  std::lock_guard lock(control_frame_mutex_);
  return !streams_with_control_frames_.empty() || !control_frames_.empty() ||
         !path_responses_.empty();
}

void framer::QueueControlFrame(std::unique_ptr<wire::Frame> f) {
  std::lock_guard lock(control_frame_mutex_);
  // pr only looks into f until release(), so a response beyond the limit is still freed with f on
  // return.
  if (auto* pr = dynamic_cast<wire::PathResponseFrame*>(f.get())) {
    if (path_responses_.size() >= kMaxPathResponses) return;
    f.release();
    path_responses_.emplace_back(pr);
    return;
  }
  if (control_frames_.size() >= kMaxControlFrames) {
    queued_too_many_control_frames_.store(true, std::memory_order_relaxed);
    return;
  }
  control_frames_.push_back(std::move(f));
}

bool framer::QueuedTooManyControlFrames() const {
  return queued_too_many_control_frames_.load(std::memory_order_relaxed);
}

void framer::AddActiveStream(protocol::StreamID id, sendStreamFrameSource* stream) {
  std::lock_guard lock(mutex_);
  // emplace leaves the map unchanged for an id already active, so a repeated call adds no second
  // turn and keeps the first pointer.
  if (active_streams_.emplace(id, stream).second) stream_queue_.PushBack(id);
}

void framer::AddStreamWithControlFrames(protocol::StreamID id, streamControlFrameGetter* stream) {
  std::lock_guard lock(control_frame_mutex_);
  streams_with_control_frames_.emplace(id, stream);
}

void framer::RemoveStreamWithControlFrames(protocol::StreamID id, base::Time now) {
  std::lock_guard lock(control_frame_mutex_);
  auto it = streams_with_control_frames_.find(id);
  if (it == streams_with_control_frames_.end()) return;
  for (;;) {
    StreamControlFrame cf = it->second->getControlFrame(now);
    if (!cf.ok) break;
    // The stream is drained even when the queue is full, since it is not asked again once
    // unregistered; what finds no place is dropped and the flag records it.
    if (control_frames_.size() < kMaxControlFrames) {
      control_frames_.push_back(std::move(cf.frame.frame));
    } else {
      queued_too_many_control_frames_.store(true, std::memory_order_relaxed);
    }
    if (!cf.has_more) break;
  }
  streams_with_control_frames_.erase(it);
}

void framer::RemoveActiveStream(protocol::StreamID id) {
  std::lock_guard lock(mutex_);
  // The id stays in stream_queue_; AppendStreamFrames skips it when its turn comes.
  active_streams_.erase(id);
}

protocol::ByteCount framer::Append(std::vector<ackhandler::Frame>& frames,
                                   std::vector<ackhandler::StreamFrame>& streams,
                                   protocol::ByteCount max_len, base::Time now,
                                   protocol::Version v) {
  const size_t first_new_stream_frame = streams.size();
  protocol::ByteCount control_len = 0;
  protocol::ByteCount stream_len = 0;
  {
    std::lock_guard control_lock(control_frame_mutex_);
    std::lock_guard stream_lock(mutex_);
    control_len = AppendControlFrames(frames, max_len, now, v);
    // control_len is passed by reference so that BLOCKED frames added among the streams are
    // counted as control bytes.
    stream_len = AppendStreamFrames(frames, streams, control_len, max_len - control_len, v);
  }
  if (streams.size() > first_new_stream_frame) {
    // The last STREAM frame runs to the end of the packet and needs no Length field.
    wire::StreamFrame& last = *streams.back().frame;
    const protocol::ByteCount with_len = last.Length(v);
    last.DataLenPresent = false;
    stream_len -= with_len - last.Length(v);
  }
  return control_len + stream_len;
}

protocol::ByteCount framer::AppendControlFrames(std::vector<ackhandler::Frame>& frames,
                                                protocol::ByteCount max_len, base::Time now,
                                                protocol::Version v) {
  protocol::ByteCount len = 0;
  // One PATH_RESPONSE per packet: a burst of challenges must not crowd out everything else.
  if (!path_responses_.empty() && path_responses_.front()->Length(v) <= max_len) {
    len += path_responses_.front()->Length(v);
    frames.push_back({.frame = std::move(path_responses_.front())});
    path_responses_.pop_front();
  }

  bool room = true;
  for (auto it = streams_with_control_frames_.begin();
       room && it != streams_with_control_frames_.end();) {
    bool has_more = true;
    while (has_more) {
      // Nothing here can give a frame back to its stream, so the largest one must fit before the
      // stream is asked. On this exit has_more is still true, which keeps the stream registered
      // below.
      if (max_len - len <= kMaxStreamControlFrameLen) {
        room = false;
        break;
      }
      StreamControlFrame cf = it->second->getControlFrame(now);
      has_more = cf.has_more;
      if (!cf.ok) break;
      len += cf.frame.frame->Length(v);
      frames.push_back(std::move(cf.frame));
    }
    it = has_more ? std::next(it) : streams_with_control_frames_.erase(it);
  }

  // Newest first: the latest MAX_DATA or MAX_STREAMS supersedes older ones still queued.
  while (!control_frames_.empty()) {
    const protocol::ByteCount f_len = control_frames_.back()->Length(v);
    if (len + f_len > max_len) break;
    len += f_len;
    frames.push_back({.frame = std::move(control_frames_.back())});
    control_frames_.pop_back();
  }
  return len;
}

protocol::ByteCount framer::AppendStreamFrames(std::vector<ackhandler::Frame>& frames,
                                               std::vector<ackhandler::StreamFrame>& streams,
                                               protocol::ByteCount& control_len,
                                               protocol::ByteCount max_len, protocol::Version v) {
  protocol::ByteCount len = 0;
  // Len() is read once, so an id put back at the end gets no second turn in this packet, and a
  // stream that reports more without giving a frame cannot keep the loop running.
  for (size_t turns = stream_queue_.Len(); turns > 0 && max_len >= kMinStreamFrameRoom; --turns) {
    const protocol::StreamID id = stream_queue_.PopFront();
    auto it = active_streams_.find(id);
    if (it == active_streams_.end()) continue;  // removed since it was queued
    // The last frame loses its Length field, so it may use those bytes.
    PoppedStreamFrame popped =
        it->second->popStreamFrame(max_len + quicvarint::Len(static_cast<uint64_t>(max_len)), v);
    if (popped.has_more) {
      stream_queue_.PushBack(id);
    } else {
      active_streams_.erase(it);
    }
    if (popped.frame.frame != nullptr) {
      // With 1000 bytes left the stream was offered 1002; a frame that takes them all is back at
      // 1000 once Append removes its 2-byte Length field.
      const protocol::ByteCount f_len = popped.frame.frame->Length(v);
      len += f_len;
      max_len -= f_len;
      streams.push_back(std::move(popped.frame));
    }
    if (popped.blocked != nullptr) {
      const protocol::ByteCount b_len = popped.blocked->Length(v);
      if (b_len > max_len) {
        // The control queue has had its turn in this packet, so the frame waits for a later
        // Append, which starts with the newest. Append already holds the lock this push needs.
        control_frames_.push_back(std::move(popped.blocked));
        break;
      }
      control_len += b_len;
      max_len -= b_len;
      frames.push_back({.frame = std::move(popped.blocked)});
    }
  }

  // Asked after the streams, because sending their data is what can use up the connection's
  // window.
  if (auto offset = conn_flow_controller_.IsNewlyBlocked()) {
    auto blocked = std::make_unique<wire::DataBlockedFrame>();
    blocked->MaximumData = *offset;
    if (blocked->Length(v) <= max_len) {
      control_len += blocked->Length(v);
      frames.push_back({.frame = std::move(blocked)});
    } else {
      control_frames_.push_back(std::move(blocked));
    }
  }
  return len;
}

void framer::Handle0RTTRejection() {
  // The same lock order as Append, so this stays safe off the run loop too.
  std::lock_guard control_lock(control_frame_mutex_);
  std::lock_guard stream_lock(mutex_);
  stream_queue_.Clear();
  active_streams_.clear();
  std::erase_if(control_frames_, [](const auto& f) { return IsFlowControlFrame(*f); });
}

}  // namespace quic
