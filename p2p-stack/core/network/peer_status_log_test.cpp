/*
 * Checks the path from the random draw to the captured text. Two calls at rate 100 use fixed
 * draws, one that logs and one that does not, so the capture must hold exactly one entry.
 */
#include "p2p-stack/core/network/peer_status_log.h"

#include <gtest/gtest.h>

#include "p2p-stack/log/testing/log_capture.h"

namespace p2p::network {
namespace {

// Always draws `value`, so a draw modulo the sample rate lands where the test wants.
class FixedRandom final : public base::Random {
 public:
  explicit FixedRandom(uint64_t value) : value_(value) {}
  // Repeats the bytes of value_, lowest first: 100 gives 0x64, then seven zero bytes, then 0x64
  // again.
  void Fill(std::span<uint8_t> out) override {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(value_ >> (8 * (i % 8)));
  }

 private:
  uint64_t value_;
};

TEST(PeerStatusLogTest, SampledLineWithQuotedPairs) {
  auto addr = multiaddr::Multiaddr::Parse("/ip4/1.2.3.4/udp/4001/quic-v1");
  ASSERT_TRUE(addr.has_value());
  peer::ID p;
  p2p::log::testing::LogCapture cap;

  FixedRandom zero(100);
  SetPeerStatusRandom(&zero);
  LogPeerStatus(100, p, *addr, {{"outcome", "handshake_failure"}, {"error", "bad \"key\""}});
  FixedRandom nonzero(101);
  SetPeerStatusRandom(&nonzero);
  LogPeerStatus(100, p, *addr, {{"outcome", "success"}});
  // Both sources are locals of this test, so the global pointer must be cleared before they go out
  // of scope.
  SetPeerStatusRandom(nullptr);

  auto entries = cap.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].component, "canonical-log");
  EXPECT_EQ(entries[0].level, p2p::log::Level::kInfo);
  EXPECT_EQ(entries[0].message, "CANONICAL_PEER_STATUS: peer=" + p.String() +
                                    " addr=/ip4/1.2.3.4/udp/4001/quic-v1 sample_rate=100"
                                    " outcome=\"handshake_failure\" error=\"bad \\\"key\\\"\"");
}

}  // namespace
}  // namespace p2p::network
