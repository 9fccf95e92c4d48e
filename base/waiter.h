#pragma once

// The wait machinery under Chan, Signal, Event, Context and Select; other code uses those.
//
// Threading: every blocked operation owns one Waiter and parks an entry for it on each source it
// waits on. Whoever makes a source ready claims a parked waiter (at most one claim ever wins),
// hands over the value under the source's lock and then wakes it. The wake is one atomic store,
// plus a kernel wake only when the owner is asleep; the woken owner takes no lock of the waiter. A
// waiter that completes an operation itself, while entries of its own are parked elsewhere, claims
// itself and its partner together, so no value is ever given to a waiter that has already completed
// something else. Lock order: a source's lock, then waiter locks (two at once only through
// ClaimBoth); a waiter lock is never held while taking a source's lock, so no cycle exists.
// Ownership: parked entries point at the waiter and at slots owned by the blocked operation, which
// removes its entries before it returns.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace base {

// Kernel wakes held back until a source's lock is released: a woken owner's first step is to
// take that lock (to unpark its other alternatives), and it should not find it still held.
// Declare it before the source's lock guard, so that it runs after the unlock. It wakes by
// address only, so an owner that returned (and freed its waiter) meanwhile is no matter.
class DeferredWakes {
 public:
  DeferredWakes() = default;
  DeferredWakes(const DeferredWakes&) = delete;
  DeferredWakes& operator=(const DeferredWakes&) = delete;
  ~DeferredWakes();

 private:
  friend class Waiter;
  void Add(const std::atomic<uint32_t>* word);

  // Most hand-offs wake one owner; a fired event may wake many.
  std::array<const std::atomic<uint32_t>*, 2> inline_{};
  size_t inline_count_ = 0;
  std::vector<const std::atomic<uint32_t>*> more_;
};

class Waiter {
 public:
  // Index a waiter reports when its real-time limit passed before anything completed.
  static constexpr int kTimedOut = -2;

  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Claims the waiter for the case `index`; false when some claim already won.
  bool Claim(int index);

  enum class ClaimResult { kClaimed, kSelfTaken, kPartnerTaken };
  // Claims both waiters at once, or neither.
  static ClaimResult ClaimBoth(Waiter& self, int self_index, Waiter& partner, int partner_index);

  // Marks a claimed waiter complete (its slot is filled) and wakes it: at once, or through
  // `wakes` once the caller's lock is released.
  void Finish();
  void Finish(DeferredWakes& wakes);

  // Blocks until a claim completed and returns its index; with `real_deadline`, gives up when it
  // passes and returns kTimedOut (unless a claim won meanwhile).
  int Wait(std::optional<std::chrono::steady_clock::time_point> real_deadline);

  // True once any claim won (complete or not).
  bool Taken();

 private:
  enum class State { kWaiting, kClaimed, kDone };
  // Values of `finished_`, the word the owner sleeps on.
  static constexpr uint32_t kUnfinished = 0;
  static constexpr uint32_t kOwnerAsleep = 1;
  static constexpr uint32_t kFinished = 2;
  // Serialises the claims; the owner's wait does not take it.
  std::mutex mu_;
  State state_ = State::kWaiting;
  // Written by the winning claim before Finish, read by the owner after it.
  int index_ = -1;
  std::atomic<uint32_t> finished_{kUnfinished};
};

// One waiter parked on a source. `slot` is the source-specific place for the value handed over.
struct ParkedEntry {
  Waiter* waiter;
  int index;
  void* slot;
};
using ParkedList = std::list<ParkedEntry>;

// One alternative of a wait: receive from a channel, take a signal, see an event, ...
class SelectCase {
 public:
  enum class Outcome { kCompleted, kParked, kNotReady, kSelfTaken };
  virtual ~SelectCase() = default;
  // Completes the case now when its source is ready, claiming `self` for `index` (kSelfTaken when
  // another case of `self` already won). Otherwise parks `self` when `park`, else kNotReady.
  virtual Outcome Attempt(Waiter& self, int index, bool park) = 0;
  // Removes the entry parked by Attempt, if any. Called once per kParked.
  virtual void Unpark() = 0;
  // Calls the user's function with what the case received. Runs outside every lock.
  virtual void Run() = 0;
};

// Tries the cases in random order (fair among ready ones) and, when `block`, waits until one
// completes or `real_deadline` passes. Returns the completed case's index, or -1 when none did.
// Does not call Run().
int RunSelect(std::span<SelectCase* const> cases, bool block,
              std::optional<std::chrono::steady_clock::time_point> real_deadline = std::nullopt);

}  // namespace base
