#pragma once

#include <cstdint>

#include "base/random.h"

namespace quic::utils {

// Uniform 31-bit numbers from the cryptographic random source. Not shared between threads.
class Rand {
 public:
  // `source` (the secure one unless a test hands in its own) must outlive this.
  explicit Rand(base::Random& source = base::SecureRandomSource()) : source_(source) {}

  // 0 … 2^31 − 1.
  [[nodiscard]] int32_t Int31();
  // Uniform in 0 … n − 1, without modulo bias. n must be positive; anything else is a
  // programming error and stops the process.
  [[nodiscard]] int32_t Int31n(int32_t n);

 private:
  base::Random& source_;
  uint8_t buf_[4] = {};
};

}  // namespace quic::utils
