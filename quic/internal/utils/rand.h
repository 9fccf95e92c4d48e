#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace quic::utils {

// Uniform 31-bit numbers from the cryptographic random source. Not shared between threads.
class Rand {
 public:
  // Where the random bytes come from; tests hand in a scripted source.
  using Source = std::function<void(std::span<uint8_t>)>;

  Rand();
  explicit Rand(Source source) : source_(std::move(source)) {}

  // 0 … 2^31 − 1. A failing random source is not reported: the buffer's old bytes are used.
  [[nodiscard]] int32_t Int31();
  // Uniform in 0 … n − 1, without modulo bias. n must be positive; anything else is a
  // programming error and stops the process.
  [[nodiscard]] int32_t Int31n(int32_t n);

 private:
  Source source_;
  uint8_t buf_[4] = {};
};

}  // namespace quic::utils
