/*
 * Builds each fragment from a fresh seed and a generator local to the call, so concurrent callers
 * share no mutable state.
 */
#include "p2p-stack/p2p/transport/webrtc/ufrag.h"

#include <array>
#include <cstdint>

#include "base/random.h"
#include "p2p-stack/p2p/transport/webrtc/chacha.h"

namespace p2p::webrtc {
namespace {

constexpr std::string_view kUfragAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

}  // namespace

std::string genUfrag() {
  std::array<uint8_t, 32> seed;
  base::SecureRandom(seed);
  ChaCha8Random random(seed);
  std::string ufrag(kUfragPrefix);
  ufrag.reserve(kUfragPrefix.size() + kUfragRandomChars);
  for (size_t i = 0; i < kUfragRandomChars; ++i) {
    // Uint64n draws below 62, so the index runs from 0 to 61.
    ufrag.push_back(kUfragAlphabet[random.Uint64n(kUfragAlphabet.size())]);
  }
  return ufrag;
}

}  // namespace p2p::webrtc
