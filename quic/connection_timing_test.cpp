#include "quic/connection_timing.h"

#include <gtest/gtest.h>

#include "base/clock.h"

namespace quic {
namespace {

using namespace std::chrono_literals;

const base::Time t0 = base::ManualClock().Now();

// After the handshake, with the defaults: idle 30 s, keep-alive 10 s.
connectionTiming Established() {
  connectionTiming t;
  t.handshakeIdleTimeout = 5s;
  t.keepAlivePeriod = 10s;
  t.creationTime = t.lastPacketReceivedTime = t0;
  t.idleTimeout = 30s;
  t.keepAliveInterval = 10s;
  return t;
}

// smoothed 100 ms, deviation 50 ms, peer's max ACK delay 26 ms: PTO = 100 + 200 + 26 ms.
utils::RTTStats Sampled() {
  utils::RTTStats rtt;
  rtt.SetMaxAckDelay(26ms);
  rtt.UpdateRTT(100ms, 0ms);
  return rtt;
}

TEST(ConnectionTimingTest, IdleAndKeepAliveAfterTheHandshake) {
  struct Case {
    const char* name;
    std::function<void(connectionTiming&)> setup;
    bool sampled;
    std::optional<base::Time> keep_alive;
    base::Time idle;
  };
  const Case cases[] = {
      {"defaults", [](connectionTiming&) {}, false, t0 + 10s, t0 + 30s},
      {"PING outstanding",
       [](connectionTiming& t) {
         t.keepAlivePingSent = true;
         t.firstAckElicitingPacketAfterIdleSentTime = t0 + 10s;
       },
       false, std::nullopt, t0 + 40s},
      {"sent before the last packet arrived",
       [](connectionTiming& t) {
         t.firstAckElicitingPacketAfterIdleSentTime = t0;
         t.lastPacketReceivedTime = t0 + 2s;
       },
       false, t0 + 12s, t0 + 32s},
      {"no keep-alive", [](connectionTiming& t) { t.keepAlivePeriod = 0s; }, false, std::nullopt,
       t0 + 30s},
      // 200 ms before a sample: keep-alive after 1.5 PTO, idle after 3 PTO.
      {"negative period, short idle, no sample",
       [](connectionTiming& t) {
         t.keepAlivePeriod = t.keepAliveInterval = -1s;
         t.idleTimeout = 100ms;
       },
       false, t0 + 300ms, t0 + 600ms},
      {"short limits, sampled PTO of 326 ms",
       [](connectionTiming& t) {
         t.keepAliveInterval = 100ms;
         t.idleTimeout = 500ms;
       },
       true, t0 + 489ms, t0 + 978ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connectionTiming t = Established();
    c.setup(t);
    const utils::RTTStats rtt = c.sampled ? Sampled() : utils::RTTStats();
    EXPECT_EQ(t.nextKeepAliveTime(rtt), c.keep_alive);
    EXPECT_EQ(t.nextIdleTimeoutTime(rtt), c.idle);
    EXPECT_EQ(t.TimerDeadline(/*handshakeComplete=*/true, rtt), c.keep_alive.value_or(c.idle));
  }
}

// A silent peer gets one PING 10 s after its last packet, and the connection ends 30 s after
// that PING went unanswered.
TEST(ConnectionTimingTest, SilentPeerAfterTheHandshake) {
  connectionTiming t = Established();
  const utils::RTTStats rtt = Sampled();
  EXPECT_FALSE(t.KeepAliveDue(t0 + 10s - 1ns, rtt));
  ASSERT_TRUE(t.KeepAliveDue(t0 + 10s, rtt));

  t.keepAlivePingSent = true;
  t.firstAckElicitingPacketAfterIdleSentTime = t0 + 10s;
  EXPECT_FALSE(t.KeepAliveDue(t0 + 1h, rtt)) << "a second PING while one is outstanding";
  EXPECT_EQ(t.TimerDeadline(true, rtt), t0 + 40s);
  EXPECT_FALSE(t.IdleTimedOut(t0 + 40s - 1ns, true, rtt));
  // Due exactly when the timer fires, so the loop acts on that firing.
  EXPECT_TRUE(t.IdleTimedOut(t0 + 40s, true, rtt));
}

TEST(ConnectionTimingTest, HandshakeLimits) {
  const utils::RTTStats rtt;
  connectionTiming t;
  t.handshakeIdleTimeout = 5s;
  t.keepAlivePeriod = 10s;
  t.creationTime = t.lastPacketReceivedTime = t0;

  // A client's first Initial at t0 + 1 ms gets no answer: idle one handshake idle time-out later.
  t.firstAckElicitingPacketAfterIdleSentTime = t0 + 1ms;
  EXPECT_EQ(t.TimerDeadline(/*handshakeComplete=*/false, rtt), t0 + 5001ms);
  EXPECT_FALSE(t.IdleTimedOut(t0 + 5001ms - 1ns, false, rtt));
  EXPECT_TRUE(t.IdleTimedOut(t0 + 5001ms, false, rtt));
  EXPECT_FALSE(t.HandshakeTimedOut(t0 + 5001ms));

  // Packets keep arriving but the handshake never completes: it ends 10 s after creation.
  t.lastPacketReceivedTime = t0 + 9s;
  EXPECT_EQ(t.TimerDeadline(false, rtt), t0 + 10s);
  EXPECT_FALSE(t.HandshakeTimedOut(t0 + 10s - 1ns));
  EXPECT_TRUE(t.HandshakeTimedOut(t0 + 10s));
  EXPECT_FALSE(t.IdleTimedOut(t0 + 10s, false, rtt));
}

}  // namespace
}  // namespace quic
