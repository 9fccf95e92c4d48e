/*
 * Chooses what goes into the next packet of application data: an ACK, at most one DATAGRAM, frames
 * to resend and new stream or control frames, in that order. Each step gets only the room the
 * earlier ones left, tracked in the length of the payload. maybeGetAppDataPacket wraps this
 * composition and adds a PING when too many packets in a row held nothing but an ACK. The frame
 * vectors move out with each payload, and recycle takes them back for reuse.
 */
#include "quic/app_data_payload.h"

#include <memory>
#include <utility>

#include "quic/internal/wire/empty_frames.h"
#include "quic/internal/wire/path_frames.h"

namespace quic {
namespace {

// Path probes answer for one path at one moment: resending them later proves nothing.
bool IsPathProbeFrame(const wire::Frame& f) {
  return dynamic_cast<const wire::PathChallengeFrame*>(&f) != nullptr ||
         dynamic_cast<const wire::PathResponseFrame*>(&f) != nullptr;
}

}  // namespace

appDataComposer::appDataComposer(protocol::Perspective perspective,
                                 ackhandler::ReceivedPacketHandler& acks, frameSource& framer,
                                 datagramQueue* datagrams, retransmissionQueue& retransmissions,
                                 std::function<protocol::ByteCount()> lone_payload_size,
                                 utils::Logger logger)
    : perspective_(perspective),
      acks_(acks),
      framer_(framer),
      datagrams_(datagrams),
      retransmissions_(retransmissions),
      lone_payload_size_(std::move(lone_payload_size)),
      logger_(std::move(logger)) {}

// Drops datagrams from the head while they exceed the room of a packet that carries nothing else.
// Such a frame could never be sent and would block those behind it. It stops at the first one that
// fits, so later ones are judged when they reach the head.
void appDataComposer::DropOversizeDatagrams(protocol::Version v) {
  if (datagrams_ == nullptr) return;
  const protocol::ByteCount room = lone_payload_size_();
  while (const wire::DatagramFrame* head = datagrams_->Peek()) {
    // Read before Pop, as head points at a frame the queue still holds.
    const protocol::ByteCount size = head->Length(v);
    if (size <= room) return;
    (void)datagrams_->Pop();
    ++dropped_oversize_datagrams_;
    logger_.Debugf("Dropping DATAGRAM frame of {} bytes: packets now carry at most {} bytes", size,
                   room);
  }
}

void appDataComposer::recycle(std::vector<ackhandler::StreamFrame>& stream_frames,
                              std::vector<ackhandler::Frame>& frames) {
  for (ackhandler::StreamFrame& f : stream_frames) {
    // An entry whose frame was already moved out is null and is skipped.
    if (f.frame) wire::StreamFrame::PutBack(std::move(f.frame));
  }
  stream_frames.clear();
  frames.clear();
  // The larger buffer is kept, so the spare does not shrink when a small vector comes back.
  if (stream_frames.capacity() > spareStreamFrames_.capacity()) {
    spareStreamFrames_.swap(stream_frames);
  }
  if (frames.capacity() > spareFrames_.capacity()) spareFrames_.swap(frames);
}

payload appDataComposer::composeNextPacket(protocol::ByteCount max_payload, bool only_ack,
                                           bool ack_allowed, base::Time now, protocol::Version v) {
  payload p;
  // Takes over the capacity of the spare vectors, which recycle has emptied, so composing a packet
  // seldom needs to allocate.
  p.stream_frames.swap(spareStreamFrames_);
  p.frames.swap(spareFrames_);
  if (only_ack) {
    if (wire::AckFrame* ack = acks_.GetAckFrame(protocol::EncryptionLevel::k1RTT, now, true)) {
      p.ack = ack;
      p.length = ack->Length(v);
    }
    return p;
  }

  // Must run before the queue is looked at below, so that has_datagram refers to a datagram that
  // can fit a packet of its own.
  DropOversizeDatagrams(v);
  const bool has_data = framer_.HasData();
  const bool has_retransmission = retransmissions_.HasAppData();
  const bool has_datagram = datagrams_ != nullptr && datagrams_->Peek() != nullptr;

  bool has_ack = false;
  if (ack_allowed) {
    // A DATAGRAM alone should not drag along an ACK the ACK policy does not ask for yet.
    const bool only_if_queued = has_datagram && !has_retransmission && !has_data;
    if (wire::AckFrame* ack =
            acks_.GetAckFrame(protocol::EncryptionLevel::k1RTT, now, only_if_queued)) {
      p.ack = ack;
      p.length += ack->Length(v);
      has_ack = true;
    }
  }

  if (datagrams_ != nullptr) {
    if (const wire::DatagramFrame* head = datagrams_->Peek()) {
      // The length is needed after Pop has taken the frame out of the queue, so it is stored
      // first.
      const protocol::ByteCount size = head->Length(v);
      // One that does not fit stays at the head for the next packet.
      if (size <= max_payload - p.length) {
        p.frames.push_back({.frame = datagrams_->Pop()});
        p.length += size;
      }
    }
  }

  // With room for 1200 bytes, an ACK and DATAGRAM of 700 leave at once, while 500 leave space
  // worth filling with stream data. Pending retransmissions cancel this shortcut.
  if (has_datagram && p.length > 0 && !has_retransmission) {
    // Keep the packet small so that the DATAGRAM leaves without waiting for stream data.
    if (!has_data || p.length > max_payload / 2) return p;
  }
  if (has_ack && !has_data && !has_retransmission && !has_datagram) return p;

  if (has_retransmission) {
    // Stops when little room is left, or when the queue has no frame to give for the room offered.
    while (max_payload - p.length >= kMinRetransmissionRoom) {
      std::unique_ptr<wire::Frame> f = retransmissions_.GetAppDataFrame(max_payload - p.length, v);
      if (f == nullptr) break;
      // Measured before the next line moves the frame away.
      p.length += f->Length(v);
      p.frames.push_back({.frame = std::move(f), .handler = retransmissions_.AppDataAckHandler()});
    }
  }

  if (has_data) {
    // Marks where the new frames begin. The loop below must not touch earlier ones, or a DATAGRAM
    // would get the handler that has lost frames resent.
    const size_t first_new = p.frames.size();
    p.length += framer_.Append(p.frames, p.stream_frames, max_payload - p.length, now, v);
    for (size_t i = first_new; i < p.frames.size(); ++i) {
      ackhandler::Frame& f = p.frames[i];
      // A handler the framer has already set is kept, and path probes stay without one so that
      // they are not resent.
      if (f.handler == nullptr && !IsPathProbeFrame(*f.frame)) {
        f.handler = retransmissions_.AppDataAckHandler();
      }
    }
  }
  return p;
}

payload appDataComposer::maybeGetAppDataPacket(protocol::ByteCount max_payload, bool only_ack,
                                               bool ack_allowed, base::Time now,
                                               protocol::Version v) {
  payload p = composeNextPacket(max_payload, only_ack, ack_allowed, now, v);
  // Any frame besides the ACK ends the run of ACK-only packets, so the count starts again.
  if (!p.frames.empty() || !p.stream_frames.empty()) {
    num_non_ack_eliciting_acks_ = 0;
    return p;
  }
  if (p.ack == nullptr) return {};
  if (num_non_ack_eliciting_acks_ >= kMaxNonAckElicitingAcks) {
    // A packet with only an ACK is not acknowledged by the peer. The PING makes it acknowledge
    // this one, so the run of unconfirmed ACKs stays bounded.
    auto ping = std::make_unique<wire::PingFrame>();
    p.length += ping->Length(v);
    p.frames.push_back({.frame = std::move(ping)});
    num_non_ack_eliciting_acks_ = 0;
  } else {
    ++num_non_ack_eliciting_acks_;
  }
  return p;
}

// Only a client sends 0-RTT data, and ACK frames are not permitted in those packets. With no ACK
// in the payload, the result is either data or empty, and the PING branch is not reached.
payload appDataComposer::maybeGetAppDataPacketFor0RTT(protocol::ByteCount max_payload,
                                                      base::Time now, protocol::Version v) {
  if (perspective_ != protocol::Perspective::kClient) return {};
  return maybeGetAppDataPacket(max_payload, /*only_ack=*/false, /*ack_allowed=*/false, now, v);
}

}  // namespace quic
