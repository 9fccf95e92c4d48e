#pragma once

// The bound on the packets the engine holds between a neighbour's packet task and the wire: its
// flows, its pending batch and its send queue. Each packet is charged its buffer's bytes to its
// neighbour's share and to the plane's total when it enters a flow, and the charge goes back when
// the packet is released, wherever that happens. A packet beyond either bound is dropped
// (counted by the caller), so one neighbour that does not drain, or one sender opening thousands
// of flows, can hold no more than its share.
// Threading: thread-safe; a Charge belongs to the packet that carries it.

#include <atomic>
#include <cstdint>
#include <memory>

namespace zerla::forwarding {

// What one neighbour may hold, and what all neighbours together may hold.
inline constexpr int64_t kPeerHeldBytes = int64_t{8} << 20;
inline constexpr int64_t kTotalHeldBytes = int64_t{32} << 20;

class PacketBudget;

// One neighbour's part of the budget.
struct BudgetShare {
  std::atomic<int64_t> held{0};
};

// Bytes charged to a share and to the total until it is dropped or reset. Move-only.
class Charge {
 public:
  Charge() = default;
  Charge(Charge&& other) noexcept { *this = std::move(other); }
  Charge& operator=(Charge&& other) noexcept;
  Charge(const Charge&) = delete;
  Charge& operator=(const Charge&) = delete;
  ~Charge() { Reset(); }

  void Reset();
  explicit operator bool() const { return budget_ != nullptr; }

 private:
  friend class PacketBudget;
  PacketBudget* budget_ = nullptr;
  std::shared_ptr<BudgetShare> share_;
  int64_t bytes_ = 0;
};

class PacketBudget {
 public:
  PacketBudget(int64_t per_peer, int64_t total) : per_peer_(per_peer), total_(total) {}

  // Charges `bytes` to `share` and to the total; an empty Charge, with nothing charged, when
  // that would take either beyond its bound.
  [[nodiscard]] Charge TryCharge(const std::shared_ptr<BudgetShare>& share, int64_t bytes);
  [[nodiscard]] int64_t Held() const { return held_.load(std::memory_order_relaxed); }

 private:
  friend class Charge;
  void Give(BudgetShare& share, int64_t bytes);

  const int64_t per_peer_;
  const int64_t total_;
  std::atomic<int64_t> held_{0};
};

}  // namespace zerla::forwarding
