/*
 * Counts held packet bytes in two atomics, a neighbour's share and the plane's total, and ties
 * each successful charge to a move-only handle that gives back the same amount once.
 */
#include "internal/dataPlane/forwarding/packet_budget.h"

#include <utility>

namespace zerla::forwarding {

Charge& Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    Reset();
    // Emptying `other` keeps its destructor from giving the same bytes back again.
    budget_ = std::exchange(other.budget_, nullptr);
    share_ = std::move(other.share_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void Charge::Reset() {
  if (!budget_) return;
  budget_->Give(*share_, bytes_);
  budget_ = nullptr;
  share_.reset();
  bytes_ = 0;
}

Charge PacketBudget::TryCharge(const std::shared_ptr<BudgetShare>& share, int64_t bytes) {
  Charge charge;
  // Adding before checking keeps two concurrent callers from both taking the last room. With a
  // bound of 100 and 90 held, 20 more makes 110, so the 20 is taken back.
  if (share->held.fetch_add(bytes, std::memory_order_relaxed) + bytes > per_peer_) {
    share->held.fetch_sub(bytes, std::memory_order_relaxed);
    return charge;
  }
  if (held_.fetch_add(bytes, std::memory_order_relaxed) + bytes > total_) {
    held_.fetch_sub(bytes, std::memory_order_relaxed);
    share->held.fetch_sub(bytes, std::memory_order_relaxed);
    return charge;
  }
  charge.budget_ = this;
  charge.share_ = share;
  charge.bytes_ = bytes;
  return charge;
}

void PacketBudget::Give(BudgetShare& share, int64_t bytes) {
  share.held.fetch_sub(bytes, std::memory_order_relaxed);
  held_.fetch_sub(bytes, std::memory_order_relaxed);
}

}  // namespace zerla::forwarding
