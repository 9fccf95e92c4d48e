#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/sync.h"

namespace quic::http3 {

// Told why each direction of a request stream ended.
class errorSetter {
 public:
  virtual ~errorSetter() = default;
  virtual void SetSendError(base::Error err) = 0;
  virtual void SetReceiveError(base::Error err) = 0;
};

// The HTTP datagrams of one request stream: a bounded queue of received payloads and the
// stream's send function. Thread-safe.
class datagrammer final : public errorSetter {
 public:
  // Payloads held for a receiver that is slow to come; more are dropped.
  static constexpr size_t kMaxQueued = 32;

  explicit datagrammer(std::function<base::Result<void>(base::ByteSpan)> sendDatagram)
      : sendDatagram_(std::move(sendDatagram)) {}

  // The send direction's end reason once it ended; else what sending gives.
  [[nodiscard]] base::Result<void> Send(base::ByteSpan payload);
  // The next payload, in arrival order; once the queue is empty the receive direction's end
  // reason; waits for either, or returns ctx's cause.
  [[nodiscard]] base::Result<base::Bytes> Receive(const base::Context& ctx);

  // False when the payload was dropped: the queue is full or receiving ended.
  bool enqueue(base::Bytes payload);
  void SetSendError(base::Error err) override;
  void SetReceiveError(base::Error err) override;

 private:
  std::function<base::Result<void>(base::ByteSpan)> sendDatagram_;
  base::Signal hasData_;
  base::Mutex mx_;
  std::deque<base::Bytes> queue_;
  std::optional<base::Error> sendErr_;
  std::optional<base::Error> receiveErr_;
};

}  // namespace quic::http3
