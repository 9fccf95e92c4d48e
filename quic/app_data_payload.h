#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/time.h"
#include "quic/datagram_queue.h"
#include "quic/framer.h"
#include "quic/internal/ackhandler/frame.h"
#include "quic/internal/ackhandler/received_packet_handler.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/wire/ack_frame.h"
#include "quic/retransmission_queue.h"

namespace quic {

// A packet's content before it is written: the ACK first, then `frames` in any order, then the
// STREAM frames in order. `length` counts every frame as it will be written, padding excluded.
struct payload {
  std::vector<ackhandler::StreamFrame> stream_frames;
  std::vector<ackhandler::Frame> frames;
  // Owned by the received-packet handler and reused by its next call for this space.
  wire::AckFrame* ack = nullptr;
  protocol::ByteCount length = 0;
};

// Decides what goes into each 1-RTT and 0-RTT payload: ACK, DATAGRAM, retransmissions, new
// control frames and STREAM frames, and now and then a PING. A waiting DATAGRAM goes right
// after the ACK and keeps stream data out of a packet it fills more than half of. Run loop only.
class appDataComposer {
 public:
  // Lowest count of ACK-only payloads in a row after which one carries a PING, so that the peer
  // acknowledges something and our ACK state can shrink.
  static constexpr int kMaxNonAckElicitingAcks = 25;
  // Less room than this is not worth a retransmitted frame.
  static constexpr protocol::ByteCount kMinRetransmissionRoom = 128;

  // `lone_payload_size` gives the frame room of a 1-RTT packet alone in a datagram at the
  // current maximum packet size: a queued DATAGRAM larger than that can never be sent.
  // `datagrams` may be null; everything else outlives the composer.
  appDataComposer(protocol::Perspective perspective, ackhandler::ReceivedPacketHandler& acks,
                  frameSource& framer, datagramQueue* datagrams,
                  retransmissionQueue& retransmissions,
                  std::function<protocol::ByteCount()> lone_payload_size, utils::Logger logger);

  // The frames for a payload of at most `max_payload` bytes. In only-ACK mode just an ACK that
  // is due. `ack_allowed` is false when another packet of the datagram carries the ACK.
  [[nodiscard]] payload composeNextPacket(protocol::ByteCount max_payload, bool only_ack,
                                          bool ack_allowed, base::Time now, protocol::Version v);
  // As composeNextPacket, adding a PING to every 26th ACK-only payload in a row. Empty when
  // there is nothing to send.
  [[nodiscard]] payload maybeGetAppDataPacket(protocol::ByteCount max_payload, bool only_ack,
                                              bool ack_allowed, base::Time now,
                                              protocol::Version v);
  // The payload of a client's 0-RTT packet: never an ACK (0-RTT packets cannot carry one).
  // Empty on a server.
  [[nodiscard]] payload maybeGetAppDataPacketFor0RTT(protocol::ByteCount max_payload,
                                                     base::Time now, protocol::Version v);

  // DATAGRAM frames thrown away because no packet could carry them any more.
  [[nodiscard]] uint64_t DroppedOversizeDatagrams() const { return dropped_oversize_datagrams_; }
  // Takes back a payload's frame lists once their frames are gone (sent and recorded), so that
  // the next payload fills their storage instead of allocating its own.
  void recycle(std::vector<ackhandler::StreamFrame>& stream_frames,
               std::vector<ackhandler::Frame>& frames);

 private:
  // A DATAGRAM at the head that cannot fit even a packet without ACK would block the queue for
  // good; DATAGRAM delivery is unreliable, so it goes.
  void DropOversizeDatagrams(protocol::Version v);

  protocol::Perspective perspective_;
  ackhandler::ReceivedPacketHandler& acks_;
  frameSource& framer_;
  datagramQueue* datagrams_;
  retransmissionQueue& retransmissions_;
  std::function<protocol::ByteCount()> lone_payload_size_;
  utils::Logger logger_;
  int64_t num_non_ack_eliciting_acks_ = 0;
  uint64_t dropped_oversize_datagrams_ = 0;
  std::vector<ackhandler::StreamFrame> spareStreamFrames_;
  std::vector<ackhandler::Frame> spareFrames_;
};

}  // namespace quic
