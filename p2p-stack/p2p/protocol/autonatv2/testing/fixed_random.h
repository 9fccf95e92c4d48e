#pragma once

#include <cstdint>
#include <span>

#include "base/random.h"

namespace p2p::autonatv2::testing {

// Every 64-bit draw is `v`, so a uniform draw below n gives v mod n. Uniform draws redraw values
// below (2^64 - n) mod n, forever with this source: pick v above that.
class FixedRandom final : public base::Random {
 public:
  explicit FixedRandom(uint64_t v) : v_(v) {}
  void Fill(std::span<uint8_t> out) override {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(v_ >> (8 * (i % 8)));
  }

 private:
  uint64_t v_;
};

}  // namespace p2p::autonatv2::testing
