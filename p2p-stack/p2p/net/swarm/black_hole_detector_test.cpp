/*
 * Exercises the success counter on its own and then the detector built on two such counters,
 * mostly with windows of 100 outcomes of which 5 must succeed. Record drives a counter straight to
 * Allowed or Blocked; detector tests then pass textual addresses through FilterAddrs and compare
 * the kept and dropped lists as strings. The fixture's detector shares its counters with the test
 * body, so a state set directly on a counter governs the next filter call. Gauge updates reach the
 * recording tracer through the detector, so outcomes recorded straight on a counter add none.
 */
#include "p2p-stack/p2p/net/swarm/black_hole_detector.h"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "p2p-stack/log/testing/log_capture.h"

namespace p2p::swarm {
namespace {

namespace ma = p2p::multiaddr;

// A text that does not parse fails the test without stopping it, and the caller goes on with a
// default-constructed address. The streamed message is evaluated on failure only, so error() is
// not called on a good result.
ma::Multiaddr Must(std::string_view text) {
  auto addr = ma::Multiaddr::Parse(text);
  EXPECT_TRUE(addr.has_value()) << text << ": " << addr.error().Message();
  return addr.value_or(ma::Multiaddr());
}

// Returns null after a failed New, and callers dereference the result at once, so pass only valid
// settings here. The test of refused settings calls New directly.
std::shared_ptr<BlackHoleSuccessCounter> Counter(int n, int min_successes, std::string name) {
  auto counter = BlackHoleSuccessCounter::New(n, min_successes, std::move(name));
  EXPECT_TRUE(counter.has_value()) << counter.error().Message();
  return counter.value_or(nullptr);
}

// The outcomes of one call are alike, so the order of calls sets the order in the window: what is
// recorded first slides out first. A count of 0 records nothing.
void Record(BlackHoleSuccessCounter& counter, int outcomes, bool success) {
  for (int i = 0; i < outcomes; ++i) counter.RecordResult(success);
}

std::vector<std::string> Strings(const std::vector<ma::Multiaddr>& addrs) {
  std::vector<std::string> out;
  for (const ma::Multiaddr& a : addrs) out.push_back(a.String());
  return out;
}

// Keeps the gauge updates in arrival order and ignores the other reports. The mutex is needed
// because the concurrency test reaches the tracer from four threads.
class RecordingTracer final : public MetricsTracer {
 public:
  struct Update {
    std::string name;
    BlackHoleState state;
    int next;
    double fraction;
  };

  void ClosedConnection(network::Direction, base::Duration, const network::ConnectionState&,
                        const ma::Multiaddr&) override {}
  void CompletedHandshake(base::Duration, const network::ConnectionState&,
                          const ma::Multiaddr&) override {}
  void DialCompleted(bool, int, base::Duration) override {}
  void DialRankingDelay(base::Duration) override {}
  void FailedDialing(const ma::Multiaddr&, const base::Error&,
                     const std::optional<base::Error>&) override {}
  void OpenedConnection(network::Direction, const crypto::PubKeyPtr&,
                        const network::ConnectionState&, const ma::Multiaddr&) override {}
  // Copies the name, since the view need not stay valid after the call.
  void UpdatedBlackHoleSuccessCounter(std::string_view name, BlackHoleState state, int next,
                                      double fraction) override {
    std::lock_guard lock(mu_);
    updates_.push_back({std::string(name), state, next, fraction});
  }

  // Returns a copy made under the lock, so a test can index it without holding the mutex.
  std::vector<Update> Updates() {
    std::lock_guard lock(mu_);
    return updates_;
  }

 private:
  base::Mutex mu_;
  std::vector<Update> updates_;
};

// The four public kinds differ in which counters they concern: UDP over IPv4 the UDP one, TCP over
// IPv6 the IPv6 one, UDP over IPv6 both, and TCP over IPv4 neither.
const char* const kPublicUdp4 = "/ip4/1.2.3.4/udp/1/quic-v1";
const char* const kPublicUdp6 = "/ip6/2600::1/udp/1/quic-v1";
const char* const kPublicTcp4 = "/ip4/1.2.3.4/tcp/1";
const char* const kPublicTcp6 = "/ip6/2600::1/tcp/1";

// The threshold is inclusive: with 4 successes the 100th outcome blocks, with 5 it allows. The
// last outcome is a failure in each case, so it completes the window without changing the number
// of successes.
TEST(BlackHoleSuccessCounterTest, FullWindowDecides) {
  struct Case {
    int successes;
    BlackHoleState want;
  };
  const Case cases[] = {
      {0, BlackHoleState::Blocked},
      {4, BlackHoleState::Blocked},
      {5, BlackHoleState::Allowed},
      {99, BlackHoleState::Allowed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.successes);
    p2p::log::testing::LogCapture log;
    auto counter = Counter(100, 5, "UDP");
    Record(*counter, c.successes, true);
    Record(*counter, 99 - c.successes, false);
    ASSERT_EQ(counter->State(), BlackHoleState::Probing) << "99 outcomes do not fill the window";
    EXPECT_FALSE(log.Contains("blackHoleDetector state changed"));
    counter->RecordResult(false);
    EXPECT_EQ(counter->State(), c.want);
    EXPECT_TRUE(
        log.Contains("UDP blackHoleDetector state changed from Probing to " + String(c.want)));
    EXPECT_EQ(counter->info().successFraction, c.successes / 100.0);
  }
}

// The successes go in first so that they are the oldest entries. Outcome 101 drops one of them,
// which leaves 4 in 100, a fraction of 0.04 and one short of the 5 needed.
TEST(BlackHoleSuccessCounterTest, WindowSlidesBetweenAllowedAndBlocked) {
  auto counter = Counter(100, 5, "UDP");
  Record(*counter, 5, true);
  Record(*counter, 95, false);
  EXPECT_EQ(counter->State(), BlackHoleState::Allowed) << "exactly 5 successes";
  counter->RecordResult(false);  // pushes out the oldest success
  EXPECT_EQ(counter->State(), BlackHoleState::Blocked);
  EXPECT_EQ(counter->info().successFraction, 0.04);
}

TEST(BlackHoleSuccessCounterTest, BlockedLetsOneRequestInNProbeAndASuccessStartsOver) {
  auto counter = Counter(100, 5, "UDP");
  Record(*counter, 100, false);
  ASSERT_EQ(counter->State(), BlackHoleState::Blocked);
  EXPECT_EQ(counter->info().nextRequestAllowedAfter, 100);
  // Requests 1 to 99 are refused and the 100th probes, which sets the countdown back to 100. The
  // second round shows that the period repeats when no outcome is recorded in between.
  for (int round = 0; round < 2; ++round) {
    for (int i = 1; i < 100; ++i) {
      ASSERT_EQ(counter->HandleRequest(), BlackHoleState::Blocked) << i;
    }
    EXPECT_EQ(counter->info().nextRequestAllowedAfter, 1);
    EXPECT_EQ(counter->HandleRequest(), BlackHoleState::Probing);
    EXPECT_EQ(counter->info().nextRequestAllowedAfter, 100);
  }
  (void)counter->HandleRequest();

  // The request just counted leaves 99 to go. Without a reset of the request count, the countdown
  // at the end of the test would therefore read 99 and not 100.
  counter->RecordResult(true);
  const BlackHoleInfo info = counter->info();
  EXPECT_EQ(info.state, BlackHoleState::Probing) << "not Allowed: the window starts empty";
  EXPECT_EQ(info.successFraction, 0);
  EXPECT_EQ(info.nextRequestAllowedAfter, 0);
  // The success that ended the blocking is not kept in the new window. If it were, these 99
  // failures would fill the window with 1 success in 100 and block already here.
  Record(*counter, 99, false);
  EXPECT_EQ(counter->State(), BlackHoleState::Probing);
  counter->RecordResult(false);
  EXPECT_EQ(counter->State(), BlackHoleState::Blocked);
  EXPECT_EQ(counter->info().nextRequestAllowedAfter, 100) << "requests were reset";
}

// With no successes required, a full window of failures still allows, as 0 meets a minimum of 0.
TEST(BlackHoleSuccessCounterTest, SmallSettings) {
  auto never_blocks = Counter(10, 0, "UDP");
  Record(*never_blocks, 50, false);
  EXPECT_EQ(never_blocks->State(), BlackHoleState::Allowed);

  // With a window of one, each outcome decides by itself, except that a success while blocked only
  // empties the window. It therefore takes two successes to get from Blocked to Allowed.
  auto one = Counter(1, 1, "IPv6");
  one->RecordResult(false);
  EXPECT_EQ(one->State(), BlackHoleState::Blocked);
  EXPECT_EQ(one->HandleRequest(), BlackHoleState::Probing) << "every request probes with N 1";
  one->RecordResult(true);
  EXPECT_EQ(one->State(), BlackHoleState::Probing);
  one->RecordResult(true);
  EXPECT_EQ(one->State(), BlackHoleState::Allowed);

  for (int n : {0, -1}) {
    auto bad = BlackHoleSuccessCounter::New(n, 5, "UDP");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Message(),
              "black hole success counter UDP: N must be at least 1, got " + std::to_string(n));
  }
}

// The enumeration has the fixed underlying type int, so the cast of 7 is well defined although no
// enumerator has that value.
TEST(BlackHoleSuccessCounterTest, StateTexts) {
  EXPECT_EQ(String(BlackHoleState::Probing), "Probing");
  EXPECT_EQ(String(BlackHoleState::Allowed), "Allowed");
  EXPECT_EQ(String(BlackHoleState::Blocked), "Blocked");
  EXPECT_EQ(String(static_cast<BlackHoleState>(7)), "Unknown 7");
}

// Members are initialised in declaration order, so both counters and the tracer must stay above
// detector_, which copies their pointers.
class BlackHoleDetectorTest : public ::testing::Test {
 protected:
  std::shared_ptr<BlackHoleSuccessCounter> udp_ = Counter(100, 5, "UDP");
  std::shared_ptr<BlackHoleSuccessCounter> ipv6_ = Counter(100, 5, "IPv6");
  std::shared_ptr<RecordingTracer> tracer_ = std::make_shared<RecordingTracer>();
  blackHoleDetector detector_{udp_, ipv6_, tracer_, /*read_only=*/false};

  // Tests compare the results with their input texts, which relies on String giving back the text
  // that was parsed. The detector is a parameter so that tests can pass one of their own.
  std::pair<std::vector<std::string>, std::vector<std::string>> Filter(
      blackHoleDetector& detector, const std::vector<std::string>& texts) {
    std::vector<ma::Multiaddr> addrs;
    for (const std::string& t : texts) addrs.push_back(Must(t));
    auto [kept, dropped] = detector.FilterAddrs(addrs);
    return {Strings(kept), Strings(dropped)};
  }
};

// A filter call counts as one request however many UDP addresses it holds: 200 calls with two each
// give 200 updates and 2 probes, at calls 100 and 200. A probing call lets both UDP addresses
// through, not just one. The TCP address between them shows that the dropped ones keep their
// order.
TEST_F(BlackHoleDetectorTest, BlockedUdpDropsPublicUdpExceptOneProbeInN) {
  Record(*udp_, 100, false);
  const std::vector<std::string> in = {kPublicUdp4, kPublicTcp4,
                                       kPublicUdp4 + std::string("/webtransport")};
  int probes = 0;
  for (int i = 1; i <= 200; ++i) {
    auto [kept, dropped] = Filter(detector_, in);
    if (dropped.empty()) {
      ++probes;
      EXPECT_EQ(i % 100, 0) << "probe at request " << i;
      EXPECT_EQ(kept, in);
    } else {
      EXPECT_EQ(kept, (std::vector<std::string>{kPublicTcp4}));
      EXPECT_EQ(dropped, (std::vector<std::string>{in[0], in[2]}));
    }
  }
  EXPECT_EQ(probes, 2);
  const auto updates = tracer_->Updates();
  ASSERT_EQ(updates.size(), 200u) << "one gauge update per counted request";
  EXPECT_EQ(updates[0].name, "UDP");
  EXPECT_EQ(updates[0].state, BlackHoleState::Blocked);
  // The update carries the countdown after the request was counted: 99 after the first, and 100
  // again after the hundredth, which was the probe.
  EXPECT_EQ(updates[0].next, 99);
  EXPECT_EQ(updates[0].fraction, 0);
  EXPECT_EQ(updates[99].next, 100);
}

// The last address is public, but TCP over IPv4 concerns neither counter; the others are passed
// over because they are not public.
TEST_F(BlackHoleDetectorTest, NonPublicAddressesAreNeitherFilteredNorCounted) {
  Record(*udp_, 100, false);
  Record(*ipv6_, 100, false);
  const std::vector<std::string> in = {
      "/ip4/192.168.1.1/udp/1/quic-v1", "/ip6/fe80::1/udp/1/quic-v1",
      "/dns/printer.local/udp/1/quic-v1", "/p2p-circuit", "/ip4/1.2.3.4/tcp/1"};
  auto [kept, dropped] = Filter(detector_, in);
  EXPECT_EQ(kept, in);
  EXPECT_TRUE(dropped.empty());
  // Successes are used because a single one would move a blocked counter to Probing, so a wrongly
  // counted outcome would show in the state.
  for (const std::string& a : in) detector_.RecordResult(Must(a), true);
  EXPECT_EQ(udp_->info().nextRequestAllowedAfter, 100) << "no request counted";
  EXPECT_EQ(udp_->State(), BlackHoleState::Blocked) << "no success recorded";
  EXPECT_EQ(ipv6_->State(), BlackHoleState::Blocked);
  EXPECT_TRUE(tracer_->Updates().empty());
}

// One counter in Probing is enough to keep the address, even against a blocked one. With neither
// probing, both must allow it. Each case filters once, so a blocked counter is far from its 100th
// request and does not probe.
TEST_F(BlackHoleDetectorTest, UdpOverIpv6StaysWhileEitherCounterProbes) {
  struct Case {
    const char* name;
    int udp_successes;   // -1: leave probing
    int ipv6_successes;  // -1: leave probing
    bool kept;
  };
  const Case cases[] = {
      {"udp blocked, ipv6 probing", 0, -1, true},
      {"udp probing, ipv6 blocked", -1, 0, true},
      {"both blocked", 0, 0, false},
      {"udp allowed, ipv6 blocked", 50, 0, false},
      {"udp blocked, ipv6 allowed", 0, 50, false},
      {"both allowed", 50, 50, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto udp = Counter(100, 5, "UDP");
    auto ipv6 = Counter(100, 5, "IPv6");
    for (auto [counter, successes] : {std::pair{udp, c.udp_successes}, {ipv6, c.ipv6_successes}}) {
      if (successes < 0) continue;
      Record(*counter, successes, true);
      Record(*counter, 100 - successes, false);
    }
    // Passes no tracer, so the detector also has to filter without one.
    blackHoleDetector detector(udp, ipv6, nullptr, false);
    auto [kept, dropped] = Filter(detector, {kPublicUdp6});
    EXPECT_EQ(kept.size(), c.kept ? 1u : 0u);
    EXPECT_EQ(dropped.size(), c.kept ? 0u : 1u);
  }
}

// The first address feeds both counters and the last feeds none, so each counter ends with one
// failure and one success, a fraction of 0.5. That makes four updates, with UDP reported before
// IPv6 for the address that concerns both.
TEST_F(BlackHoleDetectorTest, RecordResultFeedsEachCounterOfTheAddress) {
  detector_.RecordResult(Must(kPublicUdp6), false);
  detector_.RecordResult(Must(kPublicUdp4), true);
  detector_.RecordResult(Must(kPublicTcp6), true);
  detector_.RecordResult(Must(kPublicTcp4), true);
  EXPECT_EQ(udp_->info().successFraction, 0.5);
  EXPECT_EQ(ipv6_->info().successFraction, 0.5);
  const auto updates = tracer_->Updates();
  ASSERT_EQ(updates.size(), 4u);
  EXPECT_EQ(updates[0].name, "UDP");
  EXPECT_EQ(updates[1].name, "IPv6");
  EXPECT_EQ(updates[2].name, "UDP");
  EXPECT_EQ(updates[3].name, "IPv6");
  EXPECT_EQ(updates[3].state, BlackHoleState::Probing);
}

// Without a UDP counter the UDP address passes, while the blocked IPv6 counter still drops the TCP
// one.
TEST_F(BlackHoleDetectorTest, MissingCounterNeverFilters) {
  blackHoleDetector no_udp(nullptr, ipv6_, tracer_, false);
  Record(*ipv6_, 100, false);
  (void)ipv6_->HandleRequest();  // the next request is not a probe
  auto [kept, dropped] = Filter(no_udp, {kPublicUdp4, kPublicTcp6});
  EXPECT_EQ(kept, (std::vector<std::string>{kPublicUdp4}));
  EXPECT_EQ(dropped, (std::vector<std::string>{kPublicTcp6}));
}

// TCP over IPv6 passes because its counter is Allowed, and TCP over IPv4 because no counter
// concerns it.
TEST_F(BlackHoleDetectorTest, ReadOnlyDetectorOnlyPassesWhatIsAllowed) {
  blackHoleDetector read_only(udp_, ipv6_, tracer_, /*read_only=*/true);
  Record(*ipv6_, 100, true);  // Allowed
  // The UDP counter is still probing: a read-only detector does not probe for it.
  auto [kept, dropped] = Filter(read_only, {kPublicUdp4, kPublicTcp6, kPublicTcp4});
  EXPECT_EQ(kept, (std::vector<std::string>{kPublicTcp6, kPublicTcp4}));
  EXPECT_EQ(dropped, (std::vector<std::string>{kPublicUdp4}));

  read_only.RecordResult(Must(kPublicUdp4), false);
  EXPECT_EQ(udp_->info().successFraction, 0) << "no outcome recorded";
  // Blocks the counter directly, as the read-only detector cannot. A counted request would then
  // lower the countdown from 100 to 99.
  Record(*udp_, 100, false);
  (void)Filter(read_only, {kPublicUdp4});
  EXPECT_EQ(udp_->info().nextRequestAllowedAfter, 100) << "no request counted";
  EXPECT_TRUE(tracer_->Updates().empty());
}

TEST_F(BlackHoleDetectorTest, ConcurrentFiltersAndRecords) {
  const std::vector<ma::Multiaddr> addrs = {Must(kPublicUdp4), Must(kPublicUdp6), Must(kPublicTcp6),
                                            Must(kPublicTcp4)};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it. The other locals are captured
    // by reference, which holds because the threads are joined before the function ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if (t % 2 == 0) {
          auto [kept, dropped] = detector_.FilterAddrs(addrs);
          // Which addresses are dropped depends on how the threads interleave, so only the total
          // is checked.
          EXPECT_EQ(kept.size() + dropped.size(), addrs.size());
        } else {
          detector_.RecordResult(addrs[static_cast<size_t>(i) % addrs.size()], i % 7 == 0);
        }
      }
    });
  }
  // The updates can be counted only after the joins. The two recording threads make 500 calls
  // each, or 125 rounds of the four addresses with 4 updates a round; with 2000 from the filters
  // that gives 3000.
  for (std::thread& t : threads) t.join();
  // Each filter call updates both gauges; every four records update four: UDP, both, IPv6, none.
  EXPECT_EQ(tracer_->Updates().size(), 2u * 500 * 2 + 2u * 500);
}

}  // namespace
}  // namespace p2p::swarm
