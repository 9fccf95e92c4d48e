/*
 * Checks the announced parameters three ways: against a table of sides and flags, against limits
 * set in a Config, and after a round trip through Marshal and Unmarshal. The announced ACK delay
 * is also compared with the delay a real tracker shows, measured by TrackerAckDelay, so the two
 * cannot drift apart unnoticed.
 */
#include "quic/our_transport_parameters.h"

#include <gtest/gtest.h>

#include "quic/internal/ackhandler/received_packet_tracker.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using protocol::Perspective;

// How long the application-data tracker of a connection with `config` holds back an ACK.
base::Duration TrackerAckDelay(const Config& config) {
  // Measures the delay instead of reading a constant. The checks are EXPECT_ because gtest's
  // ASSERT_ macros cannot be used in a function that returns a value.
  ackhandler::appDataReceivedPacketTracker tracker(utils::Logger(), GamingMode(config));
  const base::Time start{};
  // The first packet is acknowledged at once; the next one waits for the alarm.
  EXPECT_TRUE(tracker.ReceivedPacket(0, protocol::ECN::kNon, start, true).has_value());
  // Takes the ACK queued for packet 0, so that the alarm read below belongs to packet 1.
  EXPECT_NE(tracker.GetAckFrame(start, /*only_if_queued=*/true), nullptr);
  EXPECT_TRUE(tracker.ReceivedPacket(1, protocol::ECN::kNon, start, true).has_value());
  const std::optional<base::Time> alarm = tracker.GetAlarmTimeout();
  EXPECT_TRUE(alarm.has_value());
  // Without an alarm the result is zero, and the EXPECT above has already failed the test.
  return alarm.value_or(start) - start;
}

TEST(OurTransportParametersTest, AckDelayCoversTheTrackerAndDatagramsBySideAndConfig) {
  struct Case {
    Perspective side;
    bool datagrams;
    bool disable_gaming;
    base::Duration max_ack_delay;
    protocol::ByteCount max_datagram_frame_size;
  };
  // With datagrams on, disabling gaming mode changes only the client's delay, from 52 to 26 ms;
  // the server's stays at 52.
  const Case cases[] = {
      {Perspective::kServer, true, false, 52ms, 16383},
      {Perspective::kServer, true, true, 52ms, 16383},
      {Perspective::kServer, false, false, 26ms, -1},
      {Perspective::kClient, true, false, 52ms, 16383},
      {Perspective::kClient, true, true, 26ms, 16383},
      {Perspective::kClient, false, false, 26ms, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << String(c.side) << " datagrams " << c.datagrams
                                    << " gaming disabled " << c.disable_gaming);
    Config in;
    in.EnableDatagrams = c.datagrams;
    in.DisableAutoGamingMode = c.disable_gaming;
    const Config config = populateConfig(&in);
    const wire::TransportParameters p = OurTransportParameters(config, c.side);
    EXPECT_EQ(p.MaxAckDelay, c.max_ack_delay);
    // A peer's probe timer must not fire while our ACK is still held back on purpose.
    EXPECT_GE(p.MaxAckDelay, TrackerAckDelay(config));
    EXPECT_EQ(p.MaxDatagramFrameSize, c.max_datagram_frame_size);
    EXPECT_EQ(p.AckDelayExponent, 3);
    EXPECT_EQ(p.MaxUDPPayloadSize, 1452);
    EXPECT_TRUE(p.DisableActiveMigration);
    EXPECT_EQ(p.ActiveConnectionIDLimit, 4u);
  }
}

// Stream and connection windows differ (1000 and 2000), as do the two stream counts (11 and 12),
// so a mix-up between them would show.
TEST(OurTransportParametersTest, LimitsComeFromTheConfig) {
  Config in;
  in.InitialStreamReceiveWindow = 1000;
  in.InitialConnectionReceiveWindow = 2000;
  in.MaxIdleTimeout = 7s;
  in.MaxIncomingStreams = 11;
  in.MaxIncomingUniStreams = 12;
  const Config config = populateConfig(&in);
  const wire::TransportParameters p = OurTransportParameters(config, Perspective::kServer);
  EXPECT_EQ(p.InitialMaxStreamDataBidiLocal, 1000);
  EXPECT_EQ(p.InitialMaxStreamDataBidiRemote, 1000);
  EXPECT_EQ(p.InitialMaxStreamDataUni, 1000);
  EXPECT_EQ(p.InitialMaxData, 2000);
  EXPECT_EQ(p.MaxIdleTimeout, 7s);
  EXPECT_EQ(p.MaxBidiStreamNum.value, 11);
  EXPECT_EQ(p.MaxUniStreamNum.value, 12);

  // What the peer reads back is what we meant to announce, both ways.
  for (Perspective side : {Perspective::kServer, Perspective::kClient}) {
    SCOPED_TRACE(String(side));
    wire::TransportParameters sent = OurTransportParameters(config, side);
    // Only a server announces a stateless reset token, and OurTransportParameters leaves it unset,
    // so the test supplies one.
    if (side == Perspective::kServer) sent.StatelessResetToken = protocol::StatelessResetToken{};
    wire::TransportParameters got;
    ASSERT_TRUE(got.Unmarshal(sent.Marshal(side), side).has_value());
    // The delay is sent in whole milliseconds, so 26 and 52 both come back exactly.
    EXPECT_EQ(got.MaxAckDelay, sent.MaxAckDelay);
    EXPECT_EQ(got.MaxIdleTimeout, 7s);
    EXPECT_EQ(got.ActiveConnectionIDLimit, 4u);
    EXPECT_EQ(got.MaxUDPPayloadSize, 1452);
    EXPECT_TRUE(got.DisableActiveMigration);
  }
}

}  // namespace
}  // namespace quic
