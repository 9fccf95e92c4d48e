/*
 * Gives link checker tests a recorder for feed events, a ping that blocks on demand and a check of
 * an offline record's fields.
 */
#include "internal/dataPlane/forwarding/testing/link_check.h"

#include <gtest/gtest.h>

namespace zerla::forwarding::testing {

HolePunchFeed RecordingFeed(std::vector<FeedEvent>& events) {
  // The views are copied into strings, so an event stays valid after the call. No lock guards the
  // vector.
  return [&events](std::string_view peer, std::string_view msg, std::string_view type,
                   std::string_view mechanism) { events.emplace_back(peer, msg, type, mechanism); };
}

FeedEvent EndHolePunchEvent(const std::string& peer) {
  return {peer, "Succeed to transport data via Quic protocol after UDP Hole Punching",
          "EndHolePunch", ""};
}

LinkCheckerDeps::PingFn HeldPing::Fn() {
  return [this](const base::Context& ctx, const p2p::peer::ID&) {
    // Counted before the wait, so a test can see that a ping is in progress before releasing it.
    ++calls_;
    // The result is dropped: a context that ends gives the same 1 ms answer as a release, not an
    // error.
    std::ignore = release_.Wait(ctx);
    return base::milliseconds(1);
  };
}

void ExpectOffline(const LinkStatus& record) {
  EXPECT_EQ(record.Status, "offline");
  EXPECT_EQ(record.Protocol, "unknown");
  EXPECT_EQ(record.EndPoint, "unknown");
  EXPECT_EQ(record.Latency, 0);
  EXPECT_EQ(record.Jitter, 0);
  EXPECT_EQ(record.TxPerSec, 0);
  EXPECT_EQ(record.RxPerSec, 0);
}

}  // namespace zerla::forwarding::testing
