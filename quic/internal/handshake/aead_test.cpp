/*
 * Checks the packet AEADs of the three cipher suites, built by createAEAD from random secrets with
 * fixed seeds. One test seals a packet into a separate buffer and in place, compares the two, then
 * opens it intact and altered. The other cuts one payload at different points and expects the same
 * bytes as sealing it whole. Both use a separate sealer and opener derived from one secret.
 */
#include "quic/internal/handshake/aead.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "base/random.h"
#include "quic/internal/handshake/cipher_suite.h"

namespace quic::handshake {
namespace {

// Two AEADs of one random secret of the suite: one to seal, one to open.
std::pair<std::unique_ptr<xorNonceAEAD>, std::unique_ptr<xorNonceAEAD>> KeysOf(
    uint16_t suite_id, base::SeededRandom& rng) {
  const cipherSuite& suite = GetCipherSuite(suite_id);
  base::Bytes secret(HashSize(suite.Hash));
  rng.Fill(secret);
  return {createAEAD(suite, secret, protocol::kVersion1),
          createAEAD(suite, secret, protocol::kVersion1)};
}

TEST(AEADTest, EverySuiteSealsInPlaceOrAsideAndDetectsTampering) {
  base::SeededRandom rng(7);
  for (uint16_t suite_id : {kTLSAES128GCMSHA256, kTLSAES256GCMSHA384, kTLSChaCha20Poly1305SHA256}) {
    SCOPED_TRACE(suite_id);
    auto [sealer, opener] = KeysOf(suite_id, rng);
    base::Bytes header(20);
    base::Bytes payload(1200);
    rng.Fill(header);
    rng.Fill(payload);
    constexpr uint64_t kPN = 0x1234567;

    base::Bytes aside(payload.size() + xorNonceAEAD::Overhead());
    sealer->Seal(aside, kPN, payload, header);
    base::Bytes in_place = payload;
    // Seal also writes the tag into dst, so the buffer grows from 1200 to 1216 bytes while only
    // the first 1200 are passed as plaintext.
    in_place.resize(aside.size());
    sealer->Seal(in_place, kPN, std::span(in_place).first(payload.size()), header);
    ASSERT_EQ(in_place, aside);
    ASSERT_NE(base::Bytes(aside.begin(), aside.begin() + payload.size()), payload);

    ASSERT_TRUE(opener->Open(in_place, kPN, in_place, header));
    EXPECT_EQ(base::Bytes(in_place.begin(), in_place.begin() + payload.size()), payload);

    base::Bytes out(payload.size());
    struct Tamper {
      const char* name;
      size_t byte;  // index into header + ciphertext
      uint64_t pn;
    };
    // With a 20-byte header and 1216 sealed bytes, index 120 hits ciphertext byte 100 and index
    // 1235 the last tag byte. SIZE_MAX alters no byte, so only the packet number differs.
    const Tamper tampers[] = {
        {"header", 3, kPN},
        {"ciphertext", header.size() + 100, kPN},
        {"tag", header.size() + aside.size() - 1, kPN},
        {"packet number", SIZE_MAX, kPN + 1},
    };
    for (const Tamper& t : tampers) {
      SCOPED_TRACE(t.name);
      // Fresh copies keep each case down to a single change.
      base::Bytes h = header, c = aside;
      if (t.byte < h.size()) h[t.byte] ^= 0x01;
      if (t.byte != SIZE_MAX && t.byte >= h.size()) c[t.byte - h.size()] ^= 0x80;
      EXPECT_FALSE(opener->Open(out, t.pn, c, h));
    }
    // One byte short of a tag, so Open has to refuse on length alone.
    EXPECT_FALSE(opener->Open(out, kPN, std::span(aside).first(15), header));
    // The opener still works after the failures.
    EXPECT_TRUE(opener->Open(out, kPN, aside, header));
  }
}

TEST(AEADTest, APlaintextGatheredFromPartsSealsAsTheWhole) {
  base::SeededRandom rng(11);
  base::Bytes header(20);
  base::Bytes payload(1200);
  rng.Fill(header);
  rng.Fill(payload);
  // Where the parts end: on and off the 16-byte blocks, with empty and one-byte parts.
  const std::vector<std::vector<size_t>> splits = {
      {}, {0, 1200}, {1, 2, 3}, {16, 32, 1199}, {7, 7, 600, 1185}, {15, 17, 100, 101, 1000},
  };
  for (uint16_t suite_id : {kTLSAES128GCMSHA256, kTLSAES256GCMSHA384, kTLSChaCha20Poly1305SHA256}) {
    SCOPED_TRACE(suite_id);
    auto [sealer, opener] = KeysOf(suite_id, rng);
    base::Bytes whole(payload.size() + xorNonceAEAD::Overhead());
    sealer->Seal(whole, 9, payload, header);
    for (const std::vector<size_t>& ends : splits) {
      SCOPED_TRACE(::testing::PrintToString(ends));
      std::vector<base::ByteSpan> parts;
      size_t from = 0;
      // The ends {1, 2, 3} give three one-byte parts and a rest of 1197 bytes; {0, 1200} gives an
      // empty part, the whole payload and an empty rest.
      for (size_t end : ends) {
        parts.push_back(std::span(payload).subspan(from, end - from));
        from = end;
      }
      parts.push_back(std::span(payload).subspan(from));
      base::Bytes gathered(whole.size());
      sealer->Seal(gathered, 9, parts, header);
      EXPECT_EQ(gathered, whole);
      base::Bytes opened(payload.size());
      ASSERT_TRUE(opener->Open(opened, 9, gathered, header));
      EXPECT_EQ(opened, payload);
    }
  }
}

}  // namespace
}  // namespace quic::handshake
