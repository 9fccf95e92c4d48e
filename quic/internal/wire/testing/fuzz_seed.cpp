/*
 * XORs the input onto a copy of the seed, wrapping around at its end, then trims the tail.
 */
#include "quic/internal/wire/testing/fuzz_seed.h"

namespace quic::wire::testing {

base::Bytes OverlayOnSeed(base::ByteSpan seed, base::ByteSpan input) {
  base::Bytes out(seed.begin(), seed.end());
  if (out.empty() || input.empty()) return out;
  for (size_t i = 1; i < input.size(); ++i) out[(i - 1) % out.size()] ^= input[i];
  // The remainder is below the size, so at least one byte stays: 7 on 5 bytes cuts 2.
  out.resize(out.size() - input[0] % out.size());
  return out;
}

}  // namespace quic::wire::testing
