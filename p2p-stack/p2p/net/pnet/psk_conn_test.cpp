/*
 * Checks the XSalsa20 stream against a known key stream and the protected connection over
 * connected socket pairs. The raw ends stay reachable beside their wrappers, so tests can count
 * the bytes that really went out or send a broken nonce. Further cases cover unequal keys, refused
 * arguments and traffic in both directions at once.
 */
#include "p2p-stack/p2p/net/pnet/psk_conn.h"

#include <gtest/gtest.h>

#include <thread>

#include <sodium.h>

#include "base/testing/hex.h"
#include "p2p-stack/core/network/testing/socket_conn.h"

namespace p2p::pnet {
namespace {

using network::testing::SocketConn;
using network::testing::SocketConnPair;

// Counts what the raw connection sent, so the nonce is included.
size_t BytesWritten(const SocketConn& c) {
  size_t total = 0;
  for (size_t n : c.WriteSizes()) total += n;
  return total;
}

std::vector<uint8_t> Key(uint8_t fill) { return std::vector<uint8_t>(32, fill); }

// Loops because one Read may return less than asked. A failed read ends it early with the bytes
// received so far, which makes the comparison in the caller fail instead of blocking.
base::Bytes ReadExactly(network::RawConn& conn, size_t n) {
  base::Bytes out(n);
  size_t got = 0;
  while (got < n) {
    auto r = conn.Read(std::span<uint8_t>(out).subspan(got));
    if (!r.has_value()) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

TEST(XSalsa20StreamTest, KeyStreamMatchesPublishedVectorAcrossOddPieces) {
  // The key stream of the NaCl secretbox example key and nonce.
  const auto key =
      base::testing::FromHex("1b27556473e985d462cd51197a9a46c76009549eac6474f206c4ee0844f68389");
  const auto nonce = base::testing::FromHex("69696ee955b62b73cd62bda875fc73d68219e0036b7a0b37");
  const auto first32 =
      base::testing::FromHex("eea6a7251c1e72916d11c2cb214d3c252539121d8e234e652d651fa4c8cff880");

  std::vector<uint8_t> whole(1000);
  // libsodium produces the reference in one call, and its first 32 bytes are checked against the
  // vector before the rest is relied on.
  crypto_stream_xsalsa20(whole.data(), whole.size(), nonce.data(), key.data());
  ASSERT_EQ(std::vector<uint8_t>(whole.begin(), whole.begin() + 32), first32);

  XSalsa20Stream s(std::span<const uint8_t, 32>(key.data(), 32),
                   std::span<const uint8_t, 24>(nonce.data(), 24));
  // XOR with zeros leaves the key stream itself, which can be compared directly.
  std::vector<uint8_t> pieces(1000, 0);
  size_t at = 0;
  // The cuts fall on and around the 64-byte blocks of the cipher: 1 + 63 ends exactly on one, the
  // next 1 starts inside another, and 128 or more spans several. The lengths add up to 1000.
  for (size_t len : {1u, 63u, 1u, 64u, 65u, 7u, 128u, 300u, 371u}) {
    auto part = std::span<uint8_t>(pieces).subspan(at, len);
    s.Xor(part, part);
    at += len;
  }
  ASSERT_EQ(at, pieces.size());
  EXPECT_EQ(pieces, whole);
}

TEST(PskConnTest, SameKeyRoundTripsAndNonceGoesFirstOnce) {
  auto [a, b] = SocketConnPair();
  auto wa = NewProtectedConn(Key(7), a);
  auto wb = NewProtectedConn(Key(7), b);
  ASSERT_TRUE(wa.has_value() && wb.has_value());

  const base::Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_EQ((*wa)->Write(hello).value(), hello.size());
  // The first write sends 24 nonce bytes and 5 data bytes, 29 in all. The second adds just its
  // 1000, giving 1029, so the nonce is not repeated.
  EXPECT_EQ(BytesWritten(*a), 24u + hello.size());
  const base::Bytes more(1000, 'x');
  ASSERT_TRUE((*wa)->Write(more).has_value());
  EXPECT_EQ(BytesWritten(*a), 24u + hello.size() + more.size());

  EXPECT_EQ(ReadExactly(**wb, hello.size()), hello);
  EXPECT_EQ(ReadExactly(**wb, more.size()), more);
  // The other direction has its own nonce.
  ASSERT_TRUE((*wb)->Write(hello).has_value());
  EXPECT_EQ(BytesWritten(*b), 24u + hello.size());
  EXPECT_EQ(ReadExactly(**wa, hello.size()), hello);
}

TEST(PskConnTest, DifferentKeysGarble) {
  auto [a, b] = SocketConnPair();
  auto wa = NewProtectedConn(Key(1), a);
  auto wb = NewProtectedConn(Key(2), b);
  const base::Bytes data(64, 'z');
  ASSERT_TRUE((*wa)->Write(data).has_value());
  // The stream carries no authentication: the reads succeed with a wrong key, and only the content
  // differs.
  EXPECT_NE(ReadExactly(**wb, data.size()), data);
}

TEST(PskConnTest, ShortNonceFailsWithBothErrorsMatchable) {
  auto [a, b] = SocketConnPair();
  auto wb = NewProtectedConn(Key(3), b);
  // Ten bytes and then a close leave the 24-byte nonce incomplete, so the first Read fails before
  // decrypting anything.
  const base::Bytes ten(10, 1);
  ASSERT_TRUE(a->Write(ten).has_value());
  ASSERT_TRUE(a->Close().has_value());
  std::array<uint8_t, 16> buf;
  auto r = (*wb)->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "privnet: could not read full nonce: EOF");
  // The error keeps both causes: callers can match the end of the stream as well as the private
  // network error.
  EXPECT_TRUE(r.error().Is(base::kEOF));
  EXPECT_TRUE(network::IsPNetError(r.error()));
}

TEST(PskConnTest, CreationRefusesBadKeyAndMissingConn) {
  auto [a, b] = SocketConnPair();
  auto short_key = NewProtectedConn(std::vector<uint8_t>(31, 0), a);
  ASSERT_FALSE(short_key.has_value());
  EXPECT_EQ(short_key.error().Message(), "expected 32 byte PSK");
  // Creating the connection sends nothing; the nonce waits for the first Write.
  EXPECT_EQ(BytesWritten(*a), 0u);
  auto no_conn = NewProtectedConn(Key(0), nullptr);
  ASSERT_FALSE(no_conn.has_value());
  EXPECT_EQ(no_conn.error().Message(), "privnet: insecure is nil");
  EXPECT_TRUE(network::IsPNetError(no_conn.error()));
}

TEST(PskConnTest, OneReadAndOneWriteRunTogether) {
  auto [a, b] = SocketConnPair();
  auto wa = *NewProtectedConn(Key(9), a);
  auto wb = *NewProtectedConn(Key(9), b);
  const base::Bytes block(4096, 'q');
  // 64 blocks of 4096 bytes make 262144 bytes each way, which takes many reads and writes per
  // direction and so gives them room to overlap.
  constexpr int kBlocks = 64;
  auto write_all = [&](network::RawConn& c) {
    for (int i = 0; i < kBlocks; ++i) ASSERT_TRUE(c.Write(block).has_value());
  };
  base::Bytes at_a;
  // Readers run beside the writers, since a writer can block once the socket buffers are full and
  // nobody drains them.
  std::thread write_a([&] { write_all(*wa); });
  std::thread write_b([&] { write_all(*wb); });
  std::thread read_a([&] { at_a = ReadExactly(*wa, block.size() * kBlocks); });
  base::Bytes at_b = ReadExactly(*wb, block.size() * kBlocks);
  write_a.join();
  write_b.join();
  // at_a is filled by this thread, so it may be compared only after the join.
  read_a.join();
  EXPECT_EQ(at_b, base::Bytes(block.size() * kBlocks, 'q'));
  EXPECT_EQ(at_a, base::Bytes(block.size() * kBlocks, 'q'));
}

}  // namespace
}  // namespace p2p::pnet
