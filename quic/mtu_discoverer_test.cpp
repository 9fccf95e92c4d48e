#include "quic/mtu_discoverer.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "base/clock.h"
#include "quic/internal/wire/empty_frames.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using protocol::ByteCount;

constexpr base::Duration kRTT = 20ms;
// Five smoothed RTTs: the probe interval.
constexpr base::Duration kInterval = 5 * kRTT;

enum class Fate { kAcked, kLost };

class MTUFinderTest : public ::testing::Test {
 protected:
  MTUFinderTest() {
    rtt_.UpdateRTT(kRTT, 0ms);
    tracer_.UpdatedMTU = [this](ByteCount mtu, bool done) { updates_.emplace_back(mtu, done); };
  }

  std::unique_ptr<mtuFinder> Make(ByteCount start, ByteCount max) {
    return std::make_unique<mtuFinder>(rtt_, start, max, &tracer_);
  }

  static void Report(mtuProbe& probe, Fate fate) {
    ASSERT_NE(probe.ping.handler, nullptr);
    if (fate == Fate::kAcked) {
      probe.ping.handler->OnAcked(std::move(probe.ping.frame));
    } else {
      probe.ping.handler->OnLost(std::move(probe.ping.frame));
    }
  }

  const base::Time t0_ = base::ManualClock().Now();
  utils::RTTStats rtt_;
  logging::ConnectionTracer tracer_;
  std::vector<std::pair<ByteCount, bool>> updates_;
};

// Each row runs the search to its end, one probe per interval, each probe acknowledged or lost
// as given; the sizes probed show how the bounds moved.
TEST_F(MTUFinderTest, SearchSequences) {
  struct Case {
    const char* name;
    ByteCount start, max;
    std::vector<Fate> fates;
    std::vector<ByteCount> probes;
    ByteCount final_size;
    bool done;
    std::vector<std::pair<ByteCount, bool>> updates;
  };
  const Fate A = Fate::kAcked, L = Fate::kLost;
  const Case cases[] = {
      {"every probe acknowledged",
       1280,
       1452,
       {A, A, A, A},
       {1366, 1409, 1430, 1441},
       1441,
       true,
       {{1366, false}, {1409, false}, {1430, false}, {1441, true}}},
      {"one loss narrows the next probe only",
       1280,
       1452,
       {L, A, A},
       {1366, 1323, 1387},
       1387,
       false,
       {{1323, false}, {1387, false}}},
      // Three losses below the maximum push it out: the fifth probe aims below 1366, not 1452.
      {"three losses replace the upper bound",
       1280,
       1452,
       {L, L, L, A, A},
       {1366, 1323, 1301, 1290, 1328},
       1328,
       false,
       {{1290, false}, {1328, false}}},
      // The path of a 1400-byte link: the loss of 1390 leaves 1371..1390, close enough.
      {"a loss ends the search",
       1280,
       1452,
       {A, L, L, L, A, L},
       {1366, 1409, 1387, 1376, 1371, 1390},
       1371,
       true,
       {{1366, false}, {1371, false}, {1371, true}}},
      {"peer's limit caps the search", 1280, 1400, {A}, {1340}, 1340, false, {{1340, false}}},
      {"gap of 20 bytes: nothing to search", 1280, 1300, {}, {}, 1280, true, {}},
      // Sending 1452-byte packets to a peer that takes at most 1300 would lose them all.
      {"start above the peer's limit", 1452, 1300, {}, {}, 1300, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    updates_.clear();
    auto finder = Make(c.start, c.max);
    finder->Start(t0_);
    base::Time now = t0_;
    std::vector<ByteCount> probed;
    for (Fate fate : c.fates) {
      now += kInterval;
      ASSERT_TRUE(finder->ShouldSendProbe(now)) << "after " << probed.size() << " probes";
      mtuProbe probe = finder->GetPing(now);
      ASSERT_NE(dynamic_cast<wire::PingFrame*>(probe.ping.frame.get()), nullptr);
      probed.push_back(probe.size);
      Report(probe, fate);
    }
    EXPECT_EQ(probed, c.probes);
    EXPECT_EQ(finder->CurrentSize(), c.final_size);
    EXPECT_EQ(finder->ShouldSendProbe(now + 1h), !c.done);
    EXPECT_EQ(updates_, c.updates);
  }
}

TEST_F(MTUFinderTest, ProbeTiming) {
  auto finder = Make(1280, 1452);
  EXPECT_FALSE(finder->ShouldSendProbe(t0_ + 24h)) << "not started";

  finder->Start(t0_);
  EXPECT_FALSE(finder->ShouldSendProbe(t0_ + kInterval - 1ns));
  ASSERT_TRUE(finder->ShouldSendProbe(t0_ + kInterval));
  mtuProbe first = finder->GetPing(t0_ + kInterval);
  EXPECT_FALSE(finder->ShouldSendProbe(t0_ + 1h)) << "one probe at a time";

  // Acknowledged before the interval ran out: the next waits for the interval.
  Report(first, Fate::kAcked);
  EXPECT_FALSE(finder->ShouldSendProbe(t0_ + 2 * kInterval - 1ns));
  ASSERT_TRUE(finder->ShouldSendProbe(t0_ + 2 * kInterval));

  // Lost after the interval ran out: the next is due at once.
  mtuProbe second = finder->GetPing(t0_ + 2 * kInterval);
  Report(second, Fate::kLost);
  EXPECT_TRUE(finder->ShouldSendProbe(t0_ + 5 * kInterval));
}

TEST_F(MTUFinderTest, ResetIgnoresOlderProbes) {
  auto finder = Make(1280, 1452);
  finder->Start(t0_);
  mtuProbe acked_later = finder->GetPing(t0_ + kInterval);
  finder->Reset(t0_ + kInterval, 1280, 1452);
  Report(acked_later, Fate::kAcked);
  EXPECT_EQ(finder->CurrentSize(), 1280);
  EXPECT_TRUE(updates_.empty());

  // Not held up by the old probe, and probing resumes one interval after the reset.
  EXPECT_FALSE(finder->ShouldSendProbe(t0_ + 2 * kInterval - 1ns));
  ASSERT_TRUE(finder->ShouldSendProbe(t0_ + 2 * kInterval));
  mtuProbe current = finder->GetPing(t0_ + 2 * kInterval);
  EXPECT_EQ(current.size, 1366);

  // A probe of an older generation lost now must not count as this one's loss.
  finder->Reset(t0_ + 2 * kInterval, 1280, 1400);
  Report(current, Fate::kLost);
  ASSERT_TRUE(finder->ShouldSendProbe(t0_ + 3 * kInterval));
  mtuProbe after = finder->GetPing(t0_ + 3 * kInterval);
  EXPECT_EQ(after.size, 1340) << "search of the new path, not narrowed by the old loss";
  Report(after, Fate::kAcked);
  EXPECT_EQ(finder->CurrentSize(), 1340);
}

TEST_F(MTUFinderTest, ResetAfterProgressStartsFromTheStartSize) {
  auto finder = Make(1280, 1452);
  finder->Start(t0_);
  mtuProbe probe = finder->GetPing(t0_ + kInterval);
  Report(probe, Fate::kAcked);
  ASSERT_EQ(finder->CurrentSize(), 1366);
  finder->Reset(t0_ + kInterval, 1250, 1452);
  EXPECT_EQ(finder->CurrentSize(), 1250);
  EXPECT_EQ(finder->GetPing(t0_ + 2 * kInterval).size, (1250 + 1452) / 2);
}

TEST_F(MTUFinderTest, ResetDoesNotStartDiscovery) {
  auto finder = Make(1280, 1452);
  finder->Reset(t0_, 1280, 1452);
  EXPECT_FALSE(finder->ShouldSendProbe(t0_ + 24h));
  EXPECT_EQ(finder->CurrentSize(), 1280);
}

TEST(MaxMTUDiscoverySizeTest, PeerLimit) {
  const std::pair<ByteCount, ByteCount> cases[] = {
      {0, 1452}, {65527, 1452}, {1452, 1452}, {1451, 1451}, {1400, 1400}, {1300, 1300},
  };
  for (auto [peer, want] : cases) EXPECT_EQ(MaxMTUDiscoverySize(peer), want) << peer;
}

TEST_F(MTUFinderTest, ReportWithoutProbeInFlightStops) {
  auto finder = Make(1280, 1452);
  finder->Start(t0_);
  mtuProbe probe = finder->GetPing(t0_ + kInterval);
  ackhandler::FrameHandler* handler = probe.ping.handler;
  Report(probe, Fate::kAcked);
  EXPECT_DEATH(handler->OnAcked(std::make_unique<wire::PingFrame>()),
               "OnAcked callback called although there's no MTU probe packet in flight");
  EXPECT_DEATH(handler->OnLost(std::make_unique<wire::PingFrame>()),
               "OnLost callback called although there's no MTU probe packet in flight");
}

}  // namespace
}  // namespace quic
