#include "quic/internal/utils/rand.h"

#include "base/bytes.h"
#include "quic/internal/protocol/panic.h"

namespace quic::utils {

int32_t Rand::Int31() {
  source_.Fill(buf_);
  return static_cast<int32_t>(base::LoadUint32(buf_) & 0x7fffffffu);
}

int32_t Rand::Int31n(int32_t n) {
  if (n <= 0) protocol::Panic("invalid argument to Int31n");
  if ((n & (n - 1)) == 0) return Int31() & (n - 1);
  // Values above the largest multiple of n would make the low residues more likely.
  const int32_t max = static_cast<int32_t>((uint32_t{1} << 31) - 1 -
                                           (uint32_t{1} << 31) % static_cast<uint32_t>(n));
  int32_t v = Int31();
  while (v > max) v = Int31();
  return v % n;
}

}  // namespace quic::utils
