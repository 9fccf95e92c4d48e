/*
 * Supplies fixed Ed25519 test inputs: labelled public keys, and one signature to try against them.
 */
#include "p2p-stack/core/crypto/testing/small_order_keys.h"

#include "base/testing/hex.h"

namespace p2p::crypto::testing {

std::vector<SmallOrderKey> SmallOrderKeys() {
  using base::testing::FromHex;
  return {
      {"neutral", FromHex("0100000000000000000000000000000000000000000000000000000000000000")},
      {"order 2", FromHex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"order 4", FromHex("0000000000000000000000000000000000000000000000000000000000000000")},
      {"order 4, other sign",
       FromHex("0000000000000000000000000000000000000000000000000000000000000080")},
      {"order 8", FromHex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a")},
      {"neutral, non-canonical",
       FromHex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
  };
}

base::Bytes SignatureForAnyMessage() {
  base::Bytes sig(64, 0);
  // Ed25519 encodes numbers with the low byte first, so bytes 0 to 31 give y = 1, the neutral
  // point, and bytes 32 to 63 leave S at zero.
  sig[0] = 1;
  return sig;
}

}  // namespace p2p::crypto::testing
