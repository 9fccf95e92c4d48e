/*
 * Exercises header protection for three suites and both header forms, then the panics on misuse.
 * The first test masks and unmasks the same header with random samples, checking each round trip
 * and collecting the first-byte bits that ever flipped. The second expects the process to die with
 * a given message.
 */
#include "quic/internal/handshake/header_protector.h"

#include <gtest/gtest.h>

#include "base/random.h"

namespace quic::handshake {
namespace {

TEST(HeaderProtectorTest, TouchesOnlyTheLowBitsOfTheFirstByteAndIsItsOwnInverse) {
  base::SeededRandom rng(19);
  for (uint16_t suite_id : {kTLSAES128GCMSHA256, kTLSAES256GCMSHA384, kTLSChaCha20Poly1305SHA256}) {
    for (bool is_long : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "suite " << suite_id << (is_long ? " long" : " short"));
      const cipherSuite& suite = GetCipherSuite(suite_id);
      const base::Bytes secret(HashSize(suite.Hash), 0x5a);
      auto hp = newHeaderProtector(suite, secret, is_long, protocol::kVersion1);
      const uint8_t allowed = is_long ? 0x0f : 0x1f;
      uint8_t flipped_bits = 0;
      for (int i = 0; i < 64; ++i) {
        std::array<uint8_t, 16> sample;
        rng.Fill(sample);
        const uint8_t original_first = static_cast<uint8_t>(rng.Uint32());
        const std::array<uint8_t, 4> original_pn = {1, 2, 3, 4};
        uint8_t first = original_first;
        std::array<uint8_t, 4> pn = original_pn;
        hp->EncryptHeader(sample, first, pn);
        ASSERT_EQ((first ^ original_first) & ~allowed, 0);
        // A given bit flips for about half of the samples, so the chance that 64 of them all miss
        // it is about 1 in 2^64.
        flipped_bits |= first ^ original_first;
        // Fails only if all four mask bytes are zero, about 1 in 2^32 per sample.
        EXPECT_NE(pn, original_pn);
        hp->DecryptHeader(sample, first, pn);
        ASSERT_EQ(first, original_first);
        ASSERT_EQ(pn, original_pn);
      }
      EXPECT_EQ(flipped_bits, allowed) << "every maskable bit is masked for some sample";
    }
  }
}

TEST(HeaderProtectorDeathTest, ProgramFaultsStopTheProcess) {
  const cipherSuite& suite = GetCipherSuite(kTLSChaCha20Poly1305SHA256);
  auto hp = newHeaderProtector(suite, base::Bytes(32, 1), false, protocol::kVersion1);
  std::array<uint8_t, 15> short_sample{};
  uint8_t first = 0x40;
  std::array<uint8_t, 2> pn{};
  // The statement runs in a child process, so the test continues after each death.
  EXPECT_DEATH(hp->EncryptHeader(short_sample, first, pn), "invalid sample size");
  // 4868 is 0x1304 in decimal.
  EXPECT_DEATH((void)GetCipherSuite(0x1304), "unknown cypher suite: 4868");
  EXPECT_DEATH((void)NewAESGCMAEAD(base::Bytes(16), base::Bytes(11)),
               "tls: internal error: wrong nonce length");
}

}  // namespace
}  // namespace quic::handshake
