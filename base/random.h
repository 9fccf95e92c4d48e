#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>

namespace base {

// Fills `out` with cryptographically secure bytes; safe from any thread. The process stops
// when the system has no entropy to give: carrying on would make keys and nonces guessable.
void SecureRandom(std::span<uint8_t> out);

// A source of random bytes with uniform draws on top. Code that needs randomness takes a
// Random& so that a test can hand it a SeededRandom.
class Random {
 public:
  virtual ~Random() = default;
  virtual void Fill(std::span<uint8_t> out) = 0;

  [[nodiscard]] uint64_t Uint64();
  [[nodiscard]] uint32_t Uint32();
  // Uniform in [0, n), without modulo bias. n must be positive: anything else is a programming
  // error that stops the process.
  [[nodiscard]] uint64_t Uint64n(uint64_t n);
  [[nodiscard]] int64_t Int63n(int64_t n);
  [[nodiscard]] int32_t Int31n(int32_t n);
};

// The process-wide secure source as a Random; thread-safe.
[[nodiscard]] Random& SecureRandomSource();

// The process-wide ordinary generator, seeded from the clock at first use; thread-safe. For
// jitter, instance names and the like, where a guess costs nothing. Never for secrets.
[[nodiscard]] Random& PseudoRandomSource();

// A deterministic source for tests: the same seed gives the same sequence on every machine.
// Thread-safe. Never for secrets.
class SeededRandom final : public Random {
 public:
  explicit SeededRandom(uint64_t seed);
  void Fill(std::span<uint8_t> out) override;

 private:
  uint64_t Next();  // under mu_
  std::mutex mu_;
  std::array<uint64_t, 4> state_;
};

}  // namespace base
