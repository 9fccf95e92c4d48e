/*
 * Checks the Retry tag against fixture packets for both key sets, then calls it from several
 * threads at once. The fixtures store a whole packet, which is split into the input and the
 * expected tag.
 */
#include "quic/internal/handshake/retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "quic/internal/handshake/testing/rfc_vectors.h"

namespace quic::handshake {
namespace {

using testing::FromHex;

struct RetryVector {
  protocol::ConnectionID odcid;
  base::Bytes packet;  // without the tag
  base::Bytes tag;
};

// Cuts the last 16 bytes off as the expected tag. A packet shorter than that gives an empty
// vector, which callers detect by `packet` being empty.
RetryVector LoadRetry(const char* file) {
  auto v = testing::LoadVectors(file);
  base::Bytes packet = FromHex(v["retry.packet"]);
  if (packet.size() < 16) return {};
  RetryVector r{protocol::ParseConnectionID(FromHex(v["retry.original_dcid"])),
                base::Bytes(packet.begin(), packet.end() - 16),
                base::Bytes(packet.end() - 16, packet.end())};
  return r;
}

TEST(RetryTest, ReproducesThePublishedTagsPerVersion) {
  const RetryVector v1 = LoadRetry("rfc9001-appendix-a.json");
  const RetryVector v2 = LoadRetry("rfc9369-appendix-a.json");
  ASSERT_FALSE(v1.packet.empty());
  ASSERT_FALSE(v2.packet.empty());
  auto tag = [](const RetryVector& r, protocol::Version version) {
    auto t = GetRetryIntegrityTag(r.packet, r.odcid, version);
    return base::Bytes(t.begin(), t.end());
  };
  EXPECT_EQ(tag(v1, protocol::kVersion1), v1.tag);
  EXPECT_EQ(tag(v2, protocol::kVersion2), v2.tag);
  // Any version but 2 uses the keys of version 1.
  EXPECT_EQ(tag(v1, protocol::kVersionDraft29), v1.tag);
  // The same bytes under the other key set must give another tag, otherwise the version would not
  // matter.
  EXPECT_NE(tag(v1, protocol::kVersion2), v1.tag);
  // The original destination connection ID is covered although it is not in the packet.
  EXPECT_NE(tag({protocol::ParseConnectionID(FromHex("8394c8f03e515709")), v1.packet, {}},
                protocol::kVersion1),
            v1.tag);
}

TEST(RetryTest, ConcurrentCallersGetTheirOwnTags) {
  const RetryVector v1 = LoadRetry("rfc9001-appendix-a.json");
  const RetryVector v2 = LoadRetry("rfc9369-appendix-a.json");
  ASSERT_FALSE(v1.packet.empty());
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 4; ++i) {
    // Even threads use version 1 and odd ones version 2, so 800 calls with different inputs
    // compete for the one buffer. A mismatch would mean that bytes of one call reached another.
    threads.emplace_back([&, i] {
      const RetryVector& r = i % 2 == 0 ? v1 : v2;
      const protocol::Version version = i % 2 == 0 ? protocol::kVersion1 : protocol::kVersion2;
      for (int n = 0; n < 200; ++n) {
        auto t = GetRetryIntegrityTag(r.packet, r.odcid, version);
        if (base::Bytes(t.begin(), t.end()) != r.tag) ++wrong;
      }
    });
  }
  // The threads hold references to the vectors and the counter, so they must end before the count
  // is read and the locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace quic::handshake
