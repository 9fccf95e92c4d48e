/*
 * Turns a Config into the limits sent to the peer. Windows, stream counts and the idle timeout are
 * copied over unchecked, the ACK delay and datagram size are chosen from flags, and the rest is
 * constant. The static_asserts tie both announced delays to the received-packet tracker at compile
 * time.
 */
#include "quic/our_transport_parameters.h"

#include "quic/internal/ackhandler/received_packet_tracker.h"

namespace quic {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kMaxAckDelay = 26ms;
constexpr base::Duration kMaxAckDelayWithDatagrams = 52ms;
// The peer's probe timer counts on the announced delay: never less than what our tracker waits.
static_assert(kMaxAckDelay >= ackhandler::appDataReceivedPacketTracker::kMaxAckDelay);
static_assert(kMaxAckDelayWithDatagrams >=
              ackhandler::appDataReceivedPacketTracker::kGamingMaxAckDelay);
// ACK delays travel divided by 2^3, in units of 8 microseconds: 26 ms goes out as 3250.
constexpr uint8_t kAckDelayExponent = 3;
constexpr uint64_t kActiveConnectionIDLimit = 4;
// The largest DATAGRAM frame we take, the largest a two-byte length field describes.
constexpr protocol::ByteCount kMaxDatagramFrameSize = 16383;

}  // namespace

wire::TransportParameters OurTransportParameters(const Config& config,
                                                 protocol::Perspective perspective) {
  const auto stream_window = static_cast<protocol::ByteCount>(config.InitialStreamReceiveWindow);
  wire::TransportParameters p;
  p.InitialMaxStreamDataBidiLocal = stream_window;
  p.InitialMaxStreamDataBidiRemote = stream_window;
  p.InitialMaxStreamDataUni = stream_window;
  p.InitialMaxData = static_cast<protocol::ByteCount>(config.InitialConnectionReceiveWindow);
  p.MaxIdleTimeout = config.MaxIdleTimeout;
  p.MaxBidiStreamNum = protocol::StreamNum{config.MaxIncomingStreams};
  p.MaxUniStreamNum = protocol::StreamNum{config.MaxIncomingUniStreams};
  // For a server, datagrams alone are enough, even with gaming mode off; a client with datagrams
  // on and gaming mode off stays at 26 ms.
  const bool bundles_acks = GamingMode(config) || (perspective == protocol::Perspective::kServer &&
                                                   config.EnableDatagrams);
  p.MaxAckDelay = bundles_acks ? kMaxAckDelayWithDatagrams : kMaxAckDelay;
  p.AckDelayExponent = kAckDelayExponent;
  p.MaxUDPPayloadSize = protocol::kMaxPacketBufferSize;
  p.DisableActiveMigration = true;
  p.ActiveConnectionIDLimit = kActiveConnectionIDLimit;
  // With datagrams off this is the invalid count, which the test reads as -1, not 0.
  p.MaxDatagramFrameSize =
      config.EnableDatagrams ? kMaxDatagramFrameSize : protocol::kInvalidByteCount;
  return p;
}

}  // namespace quic
