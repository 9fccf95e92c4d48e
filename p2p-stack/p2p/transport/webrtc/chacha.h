#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/random.h"

// The ChaCha block function and a generator on its 8-round form, which draws the ICE username
// fragments.
namespace p2p::webrtc {

using ChaChaState = std::array<uint32_t, 16>;

// One block: `rounds` rounds (an even count; 20 for ChaCha20, 8 for ChaCha8) over `input`, then
// the input added word by word.
[[nodiscard]] ChaChaState ChaChaBlock(const ChaChaState& input, int rounds);

// A keystream generator: key `seed`, a 64-bit block counter from zero, a zero nonce. One user at
// a time; it is meant to live for one draw of a fragment.
class ChaCha8Random final : public base::Random {
 public:
  explicit ChaCha8Random(std::span<const uint8_t, 32> seed);
  void Fill(std::span<uint8_t> out) override;

 private:
  void Refill();
  ChaChaState input_{};
  std::array<uint8_t, 64> block_{};
  size_t used_ = block_.size();
};

}  // namespace p2p::webrtc
