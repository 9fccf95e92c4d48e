#pragma once

// Moves packets between two packet devices (a stack and a TUN device, or two stacks), one task
// per direction, optionally impairing them with a seeded generator so that a failing run
// replays: loss, duplication, reordering (one packet in `reorder_every` held behind the next
// three), delay, and an outage that drops everything for a while once `outage_after` packets
// have passed.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/task.h"
#include "base/time.h"
#include "internal/dataPlane/forwarding/packet_device.h"

namespace zerla::tcpip::testing {

struct Impairment {
  std::string name = "none";
  double loss = 0;
  double duplicate = 0;
  int reorder_every = 0;
  base::Duration delay{};
  uint64_t outage_after = 0;  // packets; 0: no outage
  base::Duration outage{};
};

class Pump {
 public:
  // Both devices outlive the pump. `a_to_b` impairs what `a` sends, `b_to_a` what `b` sends.
  Pump(forwarding::PacketDevice& a, forwarding::PacketDevice& b, Impairment a_to_b = {},
       Impairment b_to_a = {}, uint64_t seed = 1);
  ~Pump();  // stops and joins both tasks
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  [[nodiscard]] uint64_t Forwarded() const { return forwarded_.load(); }

 private:
  void Run(const base::Context& ctx, forwarding::PacketDevice& from, forwarding::PacketDevice& to,
           const Impairment& how, uint64_t seed);
  Impairment a_to_b_;
  Impairment b_to_a_;
  std::atomic<uint64_t> forwarded_{0};
  std::unique_ptr<base::Task> ab_;
  std::unique_ptr<base::Task> ba_;
};

// Joins several packet devices like a switch: each packet goes to the member whose address
// is its destination. A member that closes drops out; the others go on.
class Hub {
 public:
  struct Member {
    uint32_t address;  // IPv4, host order
    forwarding::PacketDevice* device;
  };
  explicit Hub(std::vector<Member> members);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

 private:
  std::vector<Member> members_;
  std::vector<std::unique_ptr<base::Task>> tasks_;
};

}  // namespace zerla::tcpip::testing
