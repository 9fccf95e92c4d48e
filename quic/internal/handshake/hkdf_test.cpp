#include "quic/internal/handshake/hkdf.h"

#include <gtest/gtest.h>

#include "quic/internal/handshake/testing/rfc_vectors.h"

namespace quic::handshake {
namespace {

using testing::FromHex;

// RFC 5869 A.1 and A.3 (no salt, no info): tokens from one server must open on another, so the
// derivation has to be the standard one, not merely self-consistent.
TEST(HkdfTest, ReproducesRfc5869) {
  struct Case {
    const char* name;
    const char* ikm;
    const char* salt;
    const char* info;
    const char* prk;
    const char* okm;
  };
  const Case cases[] = {
      {"A.1", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9", "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"A.3", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HkdfExtract(Hash::kSHA256, FromHex(c.ikm), FromHex(c.salt)), FromHex(c.prk));
    base::Bytes okm(42);
    Hkdf(Hash::kSHA256, FromHex(c.ikm), FromHex(c.salt), FromHex(c.info), okm);
    EXPECT_EQ(okm, FromHex(c.okm));
  }
}

}  // namespace
}  // namespace quic::handshake
