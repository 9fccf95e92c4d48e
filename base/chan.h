#pragma once

// Chan<T>: a bounded FIFO queue between threads, with close.
// Capacity n > 0 buffers up to n values. Capacity 0 is a rendezvous: a push completes only when a
// receiver takes the value; a push given up (its context done) has delivered nothing.
// Close() makes every later push fail with kChanClosed; receivers drain what is buffered and then
// see the channel closed.
// Threading: every member is thread-safe, any number of senders and receivers. Push() and Pop()
// block until they complete or their context is done; the Try forms never block.
// Ownership: not copyable or movable (parked waiters point at it); it outlives its users.

#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/waiter.h"

namespace base {

// A push to, or a pop from a drained, closed channel.
extern const Error& kChanClosed;

template <typename T>
class ChanReceiveCase;
template <typename T>
class ChanSendCase;

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Queues `value` (or hands it to a waiting receiver) without blocking; false, with the value
  // dropped, when the channel is full, closed, or unbuffered with no receiver waiting.
  bool TryPush(T value);
  // Blocks until the value is queued or taken; kChanClosed once closed; ctx's cause once ctx is
  // done first, and then the value was not delivered.
  [[nodiscard]] Result<void> Push(const Context& ctx, T value);
  // The oldest value (or one from a waiting sender) without blocking; nullopt when there is none.
  [[nodiscard]] std::optional<T> TryPop();
  // Blocks for a value; kChanClosed once closed and drained; ctx's cause once ctx is done first.
  [[nodiscard]] Result<T> Pop(const Context& ctx);
  // Idempotent. Blocked senders fail with kChanClosed; blocked receivers see the channel closed.
  void Close();

  [[nodiscard]] bool IsClosed() const;
  [[nodiscard]] size_t Size() const;
  [[nodiscard]] size_t Capacity() const { return capacity_; }

 private:
  friend class ChanReceiveCase<T>;
  friend class ChanSendCase<T>;
  using Outcome = SelectCase::Outcome;
  struct ReceiveSlot {
    bool closed_completes = true;
    std::optional<T> value;  // empty on completion: the channel was closed
  };
  struct SendSlot {
    std::optional<T> value;
    bool delivered = false;
  };

  // Both set `entry` only when they parked an entry on a list.
  Outcome AttemptReceive(Waiter& self, int index, bool park, ReceiveSlot& slot,
                         std::optional<ParkedList::iterator>& entry);
  Outcome AttemptSend(Waiter& self, int index, bool park, SendSlot& slot,
                      std::optional<ParkedList::iterator>& entry);
  // Moves a value from the first claimable parked sender into `out`.
  bool TakeFromSender(Waiter* self, int self_index, std::optional<T>& out, bool& self_taken,
                      DeferredWakes& wakes);

  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> buffer_;
  bool closed_ = false;
  ParkedList receivers_;  // slots are ReceiveSlot; only parked while buffer_ is empty
  ParkedList senders_;    // slots are SendSlot; only parked while buffer_ is full
};

// A Select alternative that receives from `chan`. When `closed_completes`, a closed and drained
// channel completes the case with nullopt; otherwise such a channel is never ready.
template <typename T>
class ChanReceiveCase : public SelectCase {
 public:
  ChanReceiveCase(Chan<T>& chan, bool closed_completes,
                  std::function<void(std::optional<T>)> fn = nullptr)
      : chan_(chan), fn_(std::move(fn)) {
    slot_.closed_completes = closed_completes;
  }

  Outcome Attempt(Waiter& self, int index, bool park) override {
    slot_.value.reset();
    return chan_.AttemptReceive(self, index, park, slot_, entry_);
  }
  void Unpark() override {
    if (!entry_) return;
    std::lock_guard lock(chan_.mu_);
    chan_.receivers_.erase(*entry_);
    entry_.reset();
  }
  void Run() override {
    if (fn_) fn_(std::move(slot_.value));
  }
  std::optional<T>& Received() { return slot_.value; }

 private:
  Chan<T>& chan_;
  std::function<void(std::optional<T>)> fn_;
  typename Chan<T>::ReceiveSlot slot_;
  std::optional<ParkedList::iterator> entry_;
};

// A Select alternative that sends `value` on `chan`; fn learns whether it was delivered (false:
// the channel was closed).
template <typename T>
class ChanSendCase : public SelectCase {
 public:
  ChanSendCase(Chan<T>& chan, T value, std::function<void(bool)> fn = nullptr)
      : chan_(chan), fn_(std::move(fn)), slot_{std::move(value), false} {}

  // Not called again once the case completed: the value is gone then.
  Outcome Attempt(Waiter& self, int index, bool park) override {
    return chan_.AttemptSend(self, index, park, slot_, entry_);
  }
  void Unpark() override {
    if (!entry_) return;
    std::lock_guard lock(chan_.mu_);
    chan_.senders_.erase(*entry_);
    entry_.reset();
  }
  void Run() override {
    if (fn_) fn_(slot_.delivered);
  }
  bool Delivered() const { return slot_.delivered; }

 private:
  Chan<T>& chan_;
  std::function<void(bool)> fn_;
  typename Chan<T>::SendSlot slot_;
  std::optional<ParkedList::iterator> entry_;
};

template <typename T>
bool Chan<T>::TakeFromSender(Waiter* self, int self_index, std::optional<T>& out, bool& self_taken,
                             DeferredWakes& wakes) {
  for (ParkedEntry& entry : senders_) {
    if (entry.waiter == self) continue;
    if (self == nullptr) {
      if (!entry.waiter->Claim(entry.index)) continue;
    } else {
      auto claimed = Waiter::ClaimBoth(*self, self_index, *entry.waiter, entry.index);
      if (claimed == Waiter::ClaimResult::kSelfTaken) {
        self_taken = true;
        return false;
      }
      if (claimed == Waiter::ClaimResult::kPartnerTaken) continue;
    }
    auto* sender = static_cast<SendSlot*>(entry.slot);
    out = std::move(sender->value);
    sender->delivered = true;
    entry.waiter->Finish(wakes);
    return true;
  }
  return false;
}

template <typename T>
SelectCase::Outcome Chan<T>::AttemptReceive(Waiter& self, int index, bool park, ReceiveSlot& slot,
                                            std::optional<ParkedList::iterator>& entry) {
  DeferredWakes wakes;
  std::lock_guard lock(mu_);
  if (!buffer_.empty()) {
    if (!self.Claim(index)) return Outcome::kSelfTaken;
    slot.value = std::move(buffer_.front());
    buffer_.pop_front();
    // Room was made: move the first waiting sender's value into the queue.
    std::optional<T> refill;
    bool unused = false;
    if (TakeFromSender(nullptr, 0, refill, unused, wakes)) buffer_.push_back(std::move(*refill));
    self.Finish();
    return Outcome::kCompleted;
  }
  bool self_taken = false;
  if (TakeFromSender(&self, index, slot.value, self_taken, wakes)) {
    self.Finish();
    return Outcome::kCompleted;
  }
  if (self_taken) return Outcome::kSelfTaken;
  if (closed_) {
    // Nothing will ever arrive: stay unready without parking.
    if (!slot.closed_completes) return park ? Outcome::kParked : Outcome::kNotReady;
    if (!self.Claim(index)) return Outcome::kSelfTaken;
    self.Finish();
    return Outcome::kCompleted;
  }
  if (!park) return Outcome::kNotReady;
  entry = receivers_.insert(receivers_.end(), ParkedEntry{&self, index, &slot});
  return Outcome::kParked;
}

template <typename T>
SelectCase::Outcome Chan<T>::AttemptSend(Waiter& self, int index, bool park, SendSlot& slot,
                                         std::optional<ParkedList::iterator>& entry) {
  DeferredWakes wakes;
  std::lock_guard lock(mu_);
  if (closed_) {
    if (!self.Claim(index)) return Outcome::kSelfTaken;
    self.Finish();
    return Outcome::kCompleted;
  }
  for (ParkedEntry& receiver : receivers_) {
    if (receiver.waiter == &self) continue;
    auto claimed = Waiter::ClaimBoth(self, index, *receiver.waiter, receiver.index);
    if (claimed == Waiter::ClaimResult::kSelfTaken) return Outcome::kSelfTaken;
    if (claimed == Waiter::ClaimResult::kPartnerTaken) continue;
    static_cast<ReceiveSlot*>(receiver.slot)->value = std::move(slot.value);
    slot.delivered = true;
    receiver.waiter->Finish(wakes);
    self.Finish();
    return Outcome::kCompleted;
  }
  if (buffer_.size() < capacity_) {
    if (!self.Claim(index)) return Outcome::kSelfTaken;
    buffer_.push_back(std::move(*slot.value));
    slot.value.reset();
    slot.delivered = true;
    self.Finish();
    return Outcome::kCompleted;
  }
  if (!park) return Outcome::kNotReady;
  entry = senders_.insert(senders_.end(), ParkedEntry{&self, index, &slot});
  return Outcome::kParked;
}

template <typename T>
bool Chan<T>::TryPush(T value) {
  Waiter self;
  SendSlot slot{std::move(value), false};
  std::optional<ParkedList::iterator> unused;
  AttemptSend(self, 0, /*park=*/false, slot, unused);
  return slot.delivered;
}

template <typename T>
Result<void> Chan<T>::Push(const Context& ctx, T value) {
  ChanSendCase<T> send(*this, std::move(value));
  ContextDoneCase done(ctx);
  std::array<SelectCase*, 2> cases = {&send, &done};
  if (RunSelect(cases, /*block=*/true) == 1) return std::unexpected(ctx.Cause());
  if (!send.Delivered()) return std::unexpected(kChanClosed);
  return {};
}

template <typename T>
std::optional<T> Chan<T>::TryPop() {
  Waiter self;
  ReceiveSlot slot;
  std::optional<ParkedList::iterator> unused;
  AttemptReceive(self, 0, /*park=*/false, slot, unused);
  return std::move(slot.value);
}

template <typename T>
Result<T> Chan<T>::Pop(const Context& ctx) {
  ChanReceiveCase<T> receive(*this, /*closed_completes=*/true);
  ContextDoneCase done(ctx);
  std::array<SelectCase*, 2> cases = {&receive, &done};
  if (RunSelect(cases, /*block=*/true) == 1) return std::unexpected(ctx.Cause());
  if (!receive.Received()) return std::unexpected(kChanClosed);
  return std::move(*receive.Received());
}

template <typename T>
void Chan<T>::Close() {
  DeferredWakes wakes;
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  for (ParkedEntry& receiver : receivers_) {
    if (!static_cast<ReceiveSlot*>(receiver.slot)->closed_completes) continue;
    if (receiver.waiter->Claim(receiver.index)) receiver.waiter->Finish(wakes);
  }
  for (ParkedEntry& sender : senders_) {
    if (sender.waiter->Claim(sender.index)) sender.waiter->Finish(wakes);
  }
}

template <typename T>
bool Chan<T>::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

template <typename T>
size_t Chan<T>::Size() const {
  std::lock_guard lock(mu_);
  return buffer_.size();
}

}  // namespace base
