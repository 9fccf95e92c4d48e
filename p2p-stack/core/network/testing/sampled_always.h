#pragma once

#include <algorithm>
#include <span>

#include "base/random.h"

namespace p2p::network::testing {

// Always draws 100, which is 0 modulo the sample rate of 100: every sampled peer-status line is
// written. Install it with SetPeerStatusRandom.
class HundredRandom final : public base::Random {
 public:
  void Fill(std::span<uint8_t> out) override {
    std::fill(out.begin(), out.end(), 0);
    if (!out.empty()) out[0] = 100;
  }
};

}  // namespace p2p::network::testing
