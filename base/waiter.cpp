#include "base/waiter.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <random>
#include <vector>

#include "base/futex.h"

namespace base {

DeferredWakes::~DeferredWakes() {
  for (size_t i = 0; i < inline_count_; ++i) FutexWakeOne(inline_[i]);
  for (const std::atomic<uint32_t>* word : more_) FutexWakeOne(word);
}

void DeferredWakes::Add(const std::atomic<uint32_t>* word) {
  if (inline_count_ < inline_.size()) {
    inline_[inline_count_++] = word;
  } else {
    more_.push_back(word);
  }
}

bool Waiter::Claim(int index) {
  std::lock_guard lock(mu_);
  if (state_ != State::kWaiting) return false;
  state_ = State::kClaimed;
  index_ = index;
  return true;
}

Waiter::ClaimResult Waiter::ClaimBoth(Waiter& self, int self_index, Waiter& partner,
                                      int partner_index) {
  std::scoped_lock lock(self.mu_, partner.mu_);
  if (self.state_ != State::kWaiting) return ClaimResult::kSelfTaken;
  if (partner.state_ != State::kWaiting) return ClaimResult::kPartnerTaken;
  self.state_ = State::kClaimed;
  self.index_ = self_index;
  partner.state_ = State::kClaimed;
  partner.index_ = partner_index;
  return ClaimResult::kClaimed;
}

void Waiter::Finish() {
  DeferredWakes wakes;
  Finish(wakes);
}

void Waiter::Finish(DeferredWakes& wakes) {
  // Once the word says finished the owner may return and free the waiter: after the exchange
  // nothing of it is touched, and the kernel wake needs only the word's address.
  const std::atomic<uint32_t>* word = &finished_;
  if (finished_.exchange(kFinished, std::memory_order_acq_rel) == kOwnerAsleep) wakes.Add(word);
}

int Waiter::Wait(std::optional<std::chrono::steady_clock::time_point> real_deadline) {
  for (;;) {
    uint32_t word = finished_.load(std::memory_order_acquire);
    if (word == kFinished) return index_;
    if (word == kUnfinished &&
        !finished_.compare_exchange_weak(word, kOwnerAsleep, std::memory_order_acquire)) {
      continue;
    }
    if (FutexWait(finished_, kOwnerAsleep, real_deadline)) continue;
    std::lock_guard lock(mu_);
    if (state_ == State::kWaiting) {
      // Nobody claimed us in time: claim ourselves so that no value is handed over any more.
      state_ = State::kDone;
      index_ = kTimedOut;
      return index_;
    }
    // Claimed in time: the claim's Finish follows at once.
    real_deadline.reset();
  }
}

bool Waiter::Taken() {
  std::lock_guard lock(mu_);
  return state_ != State::kWaiting;
}

namespace {

// Scheduling randomness only: fairness among ready cases needs no secrecy.
std::minstd_rand& SelectRandom() {
  thread_local std::minstd_rand rng(std::random_device{}());
  return rng;
}

}  // namespace

int RunSelect(std::span<SelectCase* const> cases, bool block,
              std::optional<std::chrono::steady_clock::time_point> real_deadline) {
  // Most waits have a handful of alternatives: keep their bookkeeping off the heap.
  constexpr size_t kInline = 8;
  std::array<int, kInline> inline_order;
  std::array<SelectCase*, kInline> inline_parked;
  std::vector<int> heap_order;
  std::vector<SelectCase*> heap_parked;
  std::span<int> order(inline_order.data(), std::min(cases.size(), kInline));
  SelectCase** parked = inline_parked.data();
  if (cases.size() > kInline) {
    heap_order.resize(cases.size());
    heap_parked.resize(cases.size());
    order = heap_order;
    parked = heap_parked.data();
  }
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), SelectRandom());

  Waiter self;
  size_t parked_count = 0;
  int completed = -1;
  for (int index : order) {
    SelectCase::Outcome outcome = cases[index]->Attempt(self, index, block);
    if (outcome == SelectCase::Outcome::kCompleted) {
      completed = index;
      break;
    }
    if (outcome == SelectCase::Outcome::kSelfTaken) break;
    if (outcome == SelectCase::Outcome::kParked) parked[parked_count++] = cases[index];
  }
  if (completed < 0 && (block || self.Taken())) {
    completed = self.Wait(real_deadline);
    if (completed == Waiter::kTimedOut) completed = -1;
  }
  for (size_t i = 0; i < parked_count; ++i) parked[i]->Unpark();
  return completed;
}

}  // namespace base
