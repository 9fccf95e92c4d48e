#pragma once

#include <cstddef>
#include <span>

#include "base/bytes.h"
#include "base/result.h"

namespace p2p::webtransport {

// Bytes that follow from a seed and a salt alone: HKDF-SHA256 under a label of ours. Reads of
// exactly one byte come from a stream of their own, so what longer reads see does not depend on
// whether a consumer also reads single bytes. The labels are fixed: changing them gives every
// node new certificates, and new certhashes, at its next restart.
class DeterministicReader {
 public:
  DeterministicReader(base::ByteSpan seed, base::ByteSpan salt);

  // Fills `out`, or fails once a stream's 8160 bytes (the most HKDF-SHA256 gives) are used up.
  [[nodiscard]] base::Result<void> Read(std::span<uint8_t> out);

 private:
  struct Stream {
    base::Bytes bytes;
    size_t read = 0;
  };
  base::Result<void> ReadFrom(Stream& stream, std::span<uint8_t> out);

  Stream main_;
  Stream single_byte_;
};

}  // namespace p2p::webtransport
