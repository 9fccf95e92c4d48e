#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/sync.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/utils/ringbuffer/ringbuffer.h"
#include "quic/internal/wire/datagram_frame.h"

namespace quic {

// A connection's unreliable DATAGRAM frames in both directions. Sending: application tasks Add,
// the packer on the run loop Peeks and Pops; an Add waits while 16384 frames are queued.
// Receiving: the run loop hands over every received frame, application tasks Receive; beyond
// 32768 unread payloads, or when the unread bytes would pass the byte bound, the newest is
// dropped and counted. Each direction has its own lock and no lock is
// held while waiting or calling `has_data`. Peek, Pop, HandleDatagramFrame and CloseWithError
// run on the run loop only.
class datagramQueue {
 public:
  static constexpr size_t kMaxSendQueueLen = 16384;
  static constexpr size_t kMaxReceiveQueueLen = 32768;
  static constexpr size_t kDefaultMaxReceiveBytes = 4 << 20;

  // `has_data` wakes the run loop; it is called after every successful Add.
  datagramQueue(std::function<void()> has_data, utils::Logger logger,
                size_t max_receive_bytes = kDefaultMaxReceiveBytes);
  datagramQueue(const datagramQueue&) = delete;
  datagramQueue& operator=(const datagramQueue&) = delete;

  // Queues `f` for sending, waiting for room while the queue is full. Once the queue is closed
  // it fails with the close error and queues nothing.
  [[nodiscard]] base::Result<void> Add(std::unique_ptr<wire::DatagramFrame> f);
  // The head frame, still queued, or nullptr.
  [[nodiscard]] wire::DatagramFrame* Peek();
  // Takes the head frame out; the queue must not be empty. Ownership passes to the packet.
  [[nodiscard]] std::unique_ptr<wire::DatagramFrame> Pop();

  // Takes over the payload, unless the queue is full in frames or in bytes.
  void HandleDatagramFrame(wire::DatagramFrame&& f);
  // Received payloads dropped because the queue was full. Thread-safe.
  [[nodiscard]] uint64_t ReceiveDrops() const { return rcv_drops_.load(); }
  // The oldest unread payload; waits for one. Fails with the context's error when it ends
  // first, and with the close error once closed and drained.
  [[nodiscard]] base::Result<base::Bytes> Receive(const base::Context& ctx);

  // Wakes every waiting Add and Receive with `err`. Called once.
  void CloseWithError(base::Error err);

 private:
  [[nodiscard]] base::Error CloseErr() const { return *close_err_; }

  base::Mutex send_mx_;
  ringbuffer::RingBuffer<std::unique_ptr<wire::DatagramFrame>> send_queue_;
  base::Signal sent_;

  base::Mutex rcv_mx_;
  std::deque<base::Bytes> rcv_queue_;
  size_t rcv_bytes_ = 0;
  const size_t max_rcv_bytes_;
  std::atomic<uint64_t> rcv_drops_{0};
  base::Signal rcvd_;

  // Written once, before `closed_` fires; read only after seeing it fired.
  std::optional<base::Error> close_err_;
  base::Event closed_;

  std::function<void()> has_data_;
  utils::Logger logger_;
};

}  // namespace quic
