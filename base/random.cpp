#include "base/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace base {
namespace {

[[noreturn]] void Fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

class SecureSource final : public Random {
 public:
  void Fill(std::span<uint8_t> out) override { SecureRandom(out); }
};

uint64_t SplitMix64(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

uint64_t RotateLeft(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

void SecureRandom(std::span<uint8_t> out) {
  // RAND_bytes takes an int length: fill in chunks so that large spans are covered too.
  while (!out.empty()) {
    const size_t chunk = std::min<size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      Fatal("base: the system has no entropy for the secure random source");
    }
    out = out.subspan(chunk);
  }
}

uint64_t Random::Uint64() {
  uint8_t b[8];
  Fill(b);
  // Little-endian by hand, so a seeded sequence is the same on big-endian routers.
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

uint32_t Random::Uint32() { return static_cast<uint32_t>(Uint64() >> 32); }

uint64_t Random::Uint64n(uint64_t n) {
  if (n == 0) Fatal("base: Uint64n called with n == 0");
  // Draws below 2^64 mod n would make the low results more likely; reject them, so the
  // remaining range is a whole multiple of n.
  const uint64_t reject_below = (0 - n) % n;
  uint64_t v;
  do {
    v = Uint64();
  } while (v < reject_below);
  return v % n;
}

int64_t Random::Int63n(int64_t n) {
  if (n <= 0) Fatal("base: Int63n called with n <= 0");
  return static_cast<int64_t>(Uint64n(static_cast<uint64_t>(n)));
}

int32_t Random::Int31n(int32_t n) {
  if (n <= 0) Fatal("base: Int31n called with n <= 0");
  return static_cast<int32_t>(Uint64n(static_cast<uint64_t>(n)));
}

Random& SecureRandomSource() {
  static SecureSource& source = *new SecureSource();
  return source;
}

Random& PseudoRandomSource() {
  static SeededRandom& source = *new SeededRandom(
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count() ^
                            std::chrono::steady_clock::now().time_since_epoch().count()));
  return source;
}

SeededRandom::SeededRandom(uint64_t seed) {
  for (uint64_t& s : state_) s = SplitMix64(seed);
}

// xoshiro256**: fast, well distributed, and fully determined by the seed.
uint64_t SeededRandom::Next() {
  const uint64_t result = RotateLeft(state_[1] * 5, 7) * 9;
  const uint64_t t = state_[1] << 17;
  state_[2] ^= state_[0];
  state_[3] ^= state_[1];
  state_[1] ^= state_[2];
  state_[0] ^= state_[3];
  state_[2] ^= t;
  state_[3] = RotateLeft(state_[3], 45);
  return result;
}

void SeededRandom::Fill(std::span<uint8_t> out) {
  std::lock_guard lock(mu_);
  while (!out.empty()) {
    const uint64_t v = Next();
    const size_t n = std::min(out.size(), sizeof v);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
    out = out.subspan(n);
  }
}

}  // namespace base
