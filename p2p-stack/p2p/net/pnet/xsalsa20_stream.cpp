#include "p2p-stack/p2p/net/pnet/xsalsa20_stream.h"

#include <algorithm>

#include <sodium.h>

namespace p2p::pnet {

XSalsa20Stream::XSalsa20Stream(std::span<const uint8_t, kKeySize> key,
                               std::span<const uint8_t, kNonceSize> nonce) {
  std::copy(key.begin(), key.end(), key_.begin());
  std::copy(nonce.begin(), nonce.end(), nonce_.begin());
}

XSalsa20Stream::~XSalsa20Stream() {
  sodium_memzero(key_.data(), key_.size());
  sodium_memzero(block_.data(), block_.size());
}

void XSalsa20Stream::Xor(std::span<uint8_t> out, std::span<const uint8_t> in) {
  size_t done = 0;
  const size_t n = in.size();
  // The rest of a block a previous piece ended inside.
  for (; done < n && block_used_ < kBlockSize; ++done) out[done] = in[done] ^ block_[block_used_++];
  // Whole blocks straight from the cipher, in place.
  const size_t whole = (n - done) / kBlockSize * kBlockSize;
  if (whole > 0) {
    crypto_stream_xsalsa20_xor_ic(out.data() + done, in.data() + done, whole, nonce_.data(),
                                  next_block_, key_.data());
    next_block_ += whole / kBlockSize;
    done += whole;
  }
  // A tail: one more block, kept for the next piece.
  if (done < n) {
    block_.fill(0);
    crypto_stream_xsalsa20_xor_ic(block_.data(), block_.data(), kBlockSize, nonce_.data(),
                                  next_block_++, key_.data());
    block_used_ = 0;
    for (; done < n; ++done) out[done] = in[done] ^ block_[block_used_++];
  }
}

}  // namespace p2p::pnet
