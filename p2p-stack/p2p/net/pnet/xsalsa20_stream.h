#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace p2p::pnet {

// The XSalsa20 key stream of one key and nonce, applied in pieces of any size: a block that a
// piece ends inside is kept, so the next piece continues at the next key-stream byte.
class XSalsa20Stream {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kNonceSize = 24;

  XSalsa20Stream(std::span<const uint8_t, kKeySize> key,
                 std::span<const uint8_t, kNonceSize> nonce);
  ~XSalsa20Stream();
  XSalsa20Stream(const XSalsa20Stream&) = delete;
  XSalsa20Stream& operator=(const XSalsa20Stream&) = delete;

  // out[i] = in[i] XOR the next key-stream byte; `out` and `in` may be the same bytes.
  void Xor(std::span<uint8_t> out, std::span<const uint8_t> in);

 private:
  static constexpr size_t kBlockSize = 64;
  std::array<uint8_t, kKeySize> key_;
  std::array<uint8_t, kNonceSize> nonce_;
  uint64_t next_block_ = 0;
  std::array<uint8_t, kBlockSize> block_{};
  size_t block_used_ = kBlockSize;  // all of block_ consumed: nothing kept
};

}  // namespace p2p::pnet
