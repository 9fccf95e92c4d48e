/*
 * Runs the ChaCha rounds and serves the result as a byte stream. The input holds four constant
 * words, eight key words, the counter in words 12 and 13, and zeros in 14 and 15. Fill copies from
 * a 64-byte block and calls Refill once that is spent.
 */
#include "p2p-stack/p2p/transport/webrtc/chacha.h"

#include <algorithm>
#include <bit>

namespace p2p::webrtc {
namespace {

void QuarterRound(ChaChaState& s, int a, int b, int c, int d) {
  s[a] += s[b];
  s[d] = std::rotl(s[d] ^ s[a], 16);
  s[c] += s[d];
  s[b] = std::rotl(s[b] ^ s[c], 12);
  s[a] += s[b];
  s[d] = std::rotl(s[d] ^ s[a], 8);
  s[c] += s[d];
  s[b] = std::rotl(s[b] ^ s[c], 7);
}

uint32_t LoadLittleEndian(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

ChaChaState ChaChaBlock(const ChaChaState& input, int rounds) {
  ChaChaState s = input;
  for (int i = 0; i < rounds; i += 2) {
    // Four column steps, then four diagonal ones, make two rounds, so 8 rounds take four passes.
    QuarterRound(s, 0, 4, 8, 12);
    QuarterRound(s, 1, 5, 9, 13);
    QuarterRound(s, 2, 6, 10, 14);
    QuarterRound(s, 3, 7, 11, 15);
    QuarterRound(s, 0, 5, 10, 15);
    QuarterRound(s, 1, 6, 11, 12);
    QuarterRound(s, 2, 7, 8, 13);
    QuarterRound(s, 3, 4, 9, 14);
  }
  // Without this addition the rounds could be run backwards from the output to the key.
  for (size_t i = 0; i < s.size(); ++i) s[i] += input[i];
  return s;
}

ChaCha8Random::ChaCha8Random(std::span<const uint8_t, 32> seed) {
  // "expand 32-byte k"
  input_[0] = 0x61707865;
  input_[1] = 0x3320646e;
  input_[2] = 0x79622d32;
  input_[3] = 0x6b206574;
  for (size_t i = 0; i < 8; ++i) input_[4 + i] = LoadLittleEndian(&seed[4 * i]);
}

void ChaCha8Random::Refill() {
  const ChaChaState out = ChaChaBlock(input_, 8);
  for (size_t i = 0; i < out.size(); ++i) {
    for (size_t b = 0; b < 4; ++b) block_[4 * i + b] = static_cast<uint8_t>(out[i] >> (8 * b));
  }
  // Stepped after use, so the first block has counter 0; a low word wrapping to 0 carries into
  // word 13.
  if (++input_[12] == 0) ++input_[13];
  used_ = 0;
}

void ChaCha8Random::Fill(std::span<uint8_t> out) {
  while (!out.empty()) {
    // used_ starts at 64, so the first call refills. Fill(40) leaves 24 bytes; Fill(88) then takes
    // those and a whole new block.
    if (used_ == block_.size()) Refill();
    const size_t n = std::min(out.size(), block_.size() - used_);
    std::copy_n(block_.begin() + static_cast<ptrdiff_t>(used_), n, out.begin());
    used_ += n;
    out = out.subspan(n);
  }
}

}  // namespace p2p::webrtc
