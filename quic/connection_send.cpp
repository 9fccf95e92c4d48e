/*
 * Turns queued frames into packets and hands them to sendQueue_. The run loop calls
 * triggerSending, which asks sentPacketHandler_ for the current send mode and chooses between full
 * sending, an ACK-only packet and a probe. Until the handshake is confirmed packets leave as
 * coalesced datagrams; afterwards short header packets are gathered into batches of one ECN
 * marking. A packet is logged first, then registered, then sent, because registering moves its
 * frames out. pacingDeadline_ carries the outcome back to the run loop: no deadline, a time, or
 * another pass at once.
 */
#include <utility>
#include <vector>

#include "quic/connection.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/wire/flow_control_frames.h"
#include "quic/internal/wire/frame_log.h"
#include "quic/logging/frame.h"
#include "quic/logging/packet_types.h"
#include "quic/sys_conn_oob.h"

namespace quic {

namespace {

using ackhandler::SendMode;
using protocol::EncryptionLevel;

// Lets callers pass an ACK pointer without checking it: a packet that carries no ACK is registered
// with kInvalidPacketNumber.
[[nodiscard]] protocol::PacketNumber LargestAcked(const wire::AckFrame* ack) {
  return ack != nullptr ? ack->LargestAcked() : protocol::kInvalidPacketNumber;
}

// Control frames come first, then stream frames. The ACK is left out because the tracer callbacks
// take it as an argument of its own.
[[nodiscard]] std::vector<logging::Frame> TracingFrames(
    const std::vector<ackhandler::Frame>& frames,
    const std::vector<ackhandler::StreamFrame>& stream_frames) {
  std::vector<logging::Frame> out;
  out.reserve(frames.size() + stream_frames.size());
  for (const ackhandler::Frame& f : frames) out.push_back(logging::ToTracingFrame(*f.frame));
  for (const ackhandler::StreamFrame& f : stream_frames) {
    out.push_back(logging::ToTracingFrame(*f.frame));
  }
  return out;
}

void LogFrames(const utils::Logger& logger, const wire::AckFrame* ack,
               const std::vector<ackhandler::Frame>& frames,
               const std::vector<ackhandler::StreamFrame>& stream_frames) {
  if (ack != nullptr) wire::LogFrame(logger, *ack, true);
  for (const ackhandler::Frame& f : frames) wire::LogFrame(logger, *f.frame, true);
  for (const ackhandler::StreamFrame& f : stream_frames) wire::LogFrame(logger, *f.frame, true);
}

}  // namespace

// The discoverer's size may differ from one call to the next, so code that needs equal packet
// sizes must read it once and keep it, as sendPacketsWithGSO does. Without a discoverer, a client
// uses its configured size and a server the protocol minimum.
protocol::ByteCount connection::maxPacketSize() const {
  if (mtuDiscoverer_) return mtuDiscoverer_->CurrentSize();
  return perspective_ == protocol::Perspective::kClient ? config_.InitialPacketSize
                                                        : protocol::kMinInitialPacketSize;
}

base::Result<void> connection::triggerSending(base::Time now) {
  runLoopThread_.Check("connection::triggerSending");
  // Cleared before the mode is known, so a deadline from an earlier pass cannot linger. A leftover
  // Immediately would keep runLoop from waiting even with nothing to send.
  pacingDeadline_ = base::WakeTime::None();
  const SendMode mode = sentPacketHandler_->SendMode(now);
  switch (mode) {
    case SendMode::kSendNone:
      return {};
    case SendMode::kSendAny:
      return sendPackets(now);
    case SendMode::kSendPacingLimited:
      // Pacing holds back data but not acknowledgements: the deadline wakes the loop when data may
      // go again, and an ACK that is due leaves now.
      resetPacingDeadline();
      return maybeSendAckOnlyPacket(now);
    case SendMode::kSendAck:
      return maybeSendAckOnlyPacket(now);
    case SendMode::kSendPTOInitial:
    case SendMode::kSendPTOHandshake:
    case SendMode::kSendPTOAppData:
      // After a probe the mode is asked again, so further probes, or ordinary data if it is now
      // allowed, go out in the same pass. A failed write ends the recursion, which would otherwise
      // go on packing for as long as the handler asked for probes.
      if (auto r = sendProbePacket(mode, now); !r) return r;
      if (writeFailed_) return {};
      return triggerSending(now);
  }
  return std::unexpected(
      base::Error(fmt::format("BUG: invalid send mode {}", static_cast<int>(mode))));
}

base::Result<void> connection::sendPackets(base::Time now) {
  runLoopThread_.Check("connection::sendPackets");
  // An MTU probe takes the whole pass. It waits for the confirmed handshake because it is sent as
  // a short header packet.
  if (handshakeConfirmed_ && mtuDiscoverer_ && mtuDiscoverer_->ShouldSendProbe(now)) {
    mtuProbe probe = mtuDiscoverer_->GetPing(now);
    auto packed = packer_->PackMTUProbePacket(std::move(probe.ping), probe.size, version_);
    if (!packed) return std::unexpected(packed.error());
    const protocol::ECN ecn = sentPacketHandler_->ECNMode(true);
    logShortHeaderPacket(packed->packet, ecn, packed->buffer.Len(), false);
    registerPackedShortHeaderPacket(packed->packet, ecn, now);
    // A probe is sized on purpose and must never share a segment batch.
    sendQueue_->Send(std::move(packed->buffer), 0, ecn);
    // The probe returned early, so ordinary data has not been looked at yet; this asks for another
    // pass to send it.
    scheduleSending();
    return {};
  }

  // An offset of 0 means no update is due. Queued before packing, the MAX_DATA frame can travel in
  // the packets of this same pass.
  if (const protocol::ByteCount offset = connFlowController_->GetWindowUpdate(now); offset > 0) {
    auto f = std::make_unique<wire::MaxDataFrame>();
    f->MaximumData = offset;
    framer_->QueueControlFrame(std::move(f));
  }
  if (auto crypto = cryptoStreamManager_->GetPostHandshakeData(kMaxPostHandshakeCryptoFrameSize)) {
    queueControlFrame(std::make_unique<wire::CryptoFrame>(std::move(*crypto)));
  }

  // Only one coalesced datagram is sent per call in this phase. If the mode still allows sending,
  // the immediate deadline brings the loop straight back, with a chance to handle received packets
  // in between.
  if (!handshakeConfirmed_) {
    auto packet = packer_->PackCoalescedPacket(false, maxPacketSize(), now, version_);
    if (!packet) return std::unexpected(packet.error());
    // Nothing to pack: the deadline stays at none, so the loop is free to wait.
    if (!*packet) return {};
    sentFirstPacket_ = true;
    // The marking depends on whether the datagram holds nothing but a short header packet, so it
    // is asked for only once the packet is built.
    const protocol::ECN ecn = sentPacketHandler_->ECNMode((*packet)->IsOnlyShortHeaderPacket());
    if (auto r = sendPackedCoalescedPacket(**packet, ecn, now); !r) return r;
    const SendMode mode = sentPacketHandler_->SendMode(now);
    if (mode == SendMode::kSendPacingLimited) {
      resetPacingDeadline();
    } else if (mode == SendMode::kSendAny) {
      pacingDeadline_ = base::WakeTime::Immediately();
    }
    return {};
  }
  return conn_->capabilities().GSO ? sendPacketsWithGSO(now) : sendPacketsWithoutGSO(now);
}

base::Result<void> connection::sendPacketsWithoutGSO(base::Time now) {
  // Packets of one marking go out together, in one batch write, as the segments of one offloaded
  // write would.
  std::vector<packetBuffer>& batch = sendBatch_;
  // sendBatch_ is a member reused between calls. Clearing it on every way out, errors included,
  // keeps buffers of this call from being sent by the next.
  base::ScopeExit drop_unsent([&] { batch.clear(); });
  protocol::ECN ecn = sentPacketHandler_->ECNMode(true);
  for (;;) {
    bool stop = false;
    packetBuffer buffer = getPacketBuffer();
    if (auto size = appendOneShortHeaderPacket(buffer, maxPacketSize(), ecn, now); !size) {
      // Nothing left to pack is the normal end, not a failure: stop is set, and packets already in
      // the batch are still written below.
      if (!size.error().Is(ErrNothingToPack())) return std::unexpected(size.error());
      stop = true;
    } else {
      batch.push_back(std::move(buffer));
      // Asked again after each packet, because registering it may have used up the congestion
      // window or the pacing budget.
      const SendMode mode = sentPacketHandler_->SendMode(now);
      if (mode == SendMode::kSendPacingLimited) resetPacingDeadline();
      if (mode != SendMode::kSendAny) stop = true;
    }
    if (batch.empty()) return {};
    const protocol::ECN next_ecn = sentPacketHandler_->ECNMode(true);
    // Keep filling while the marking holds and the batch has room. If three packets were packed
    // under one marking and the handler then returns another, those three go out now and the
    // fourth starts a new batch with the new marking.
    if (!stop && next_ecn == ecn && batch.size() < kWriteBatch) continue;
    sendQueue_->SendBatch(batch, ecn);
    batch.clear();
    if (stop || writeFailed_) return {};
    // Received packets may hold ACKs that change what can be sent, so the loop gets to handle them
    // between batches. The immediate deadline makes it return here without waiting.
    if (receivedPacketsWaiting()) {
      pacingDeadline_ = base::WakeTime::Immediately();
      return {};
    }
    ecn = next_ecn;
  }
}

base::Result<void> connection::sendPacketsWithGSO(base::Time now) {
  packetBuffer buffer = getLargePacketBuffer();
  const protocol::ByteCount max_size = maxPacketSize();
  protocol::ECN ecn = sentPacketHandler_->ECNMode(true);
  for (;;) {
    bool stop = false;
    protocol::ByteCount size = 0;
    if (auto appended = appendOneShortHeaderPacket(buffer, max_size, ecn, now); !appended) {
      if (!appended.error().Is(ErrNothingToPack())) return std::unexpected(appended.error());
      // Nothing was packed at all, so there is nothing to write. With earlier packets in the
      // buffer, stop is set instead and they are sent below.
      if (buffer.Len() == 0) return {};
      stop = true;
    } else {
      size = *appended;
    }
    if (!stop) {
      const SendMode mode = sentPacketHandler_->SendMode(now);
      if (mode == SendMode::kSendPacingLimited) resetPacingDeadline();
      if (mode != SendMode::kSendAny) stop = true;
    }
    const protocol::ECN next_ecn = sentPacketHandler_->ECNMode(true);
    // Every segment but the last must be exactly max_size, and all share one marking.
    if (!stop && size == max_size && next_ecn == ecn &&
        buffer.Len() + static_cast<int64_t>(max_size) <= buffer.Cap()) {
      // Another full-size packet fits. With max_size 1200 and a capacity of 4000, the third packet
      // brings the length to 3600; 3600 + 1200 exceeds 4000, so three segments are sent. A
      // 700-byte packet ends the buffer at once, since only the last segment may be short.
      continue;
    }
    // max_size tells the queue where to split the buffer into segments; senders of a single packet
    // pass 0. The buffer is moved away here, so the next round needs a fresh one.
    sendQueue_->Send(std::move(buffer), static_cast<uint16_t>(max_size), ecn);
    if (stop || writeFailed_) return {};
    if (receivedPacketsWaiting()) {
      pacingDeadline_ = base::WakeTime::Immediately();
      return {};
    }
    ecn = next_ecn;
    buffer = getLargePacketBuffer();
  }
}

bool connection::receivedPacketsWaiting() {
  // handlePacket adds to this queue under the same mutex.
  std::lock_guard lock(receivedPacketMx_);
  return !receivedPackets_.Empty();
}

void connection::resetPacingDeadline() {
  const std::optional<base::Time> deadline = sentPacketHandler_->TimeUntilSend();
  // No time from the handler counts as ready now, so the loop comes round again without waiting.
  pacingDeadline_ = deadline ? base::WakeTime::At(*deadline) : base::WakeTime::Immediately();
}

base::Result<void> connection::maybeSendAckOnlyPacket(base::Time now) {
  if (!handshakeConfirmed_) {
    // Asked with false because this datagram may contain long header packets.
    const protocol::ECN ecn = sentPacketHandler_->ECNMode(false);
    auto packet = packer_->PackCoalescedPacket(true, maxPacketSize(), now, version_);
    if (!packet) return std::unexpected(packet.error());
    if (!*packet) return {};
    return sendPackedCoalescedPacket(**packet, ecn, now);
  }
  const protocol::ECN ecn = sentPacketHandler_->ECNMode(true);
  auto packed = packer_->PackAckOnlyPacket(maxPacketSize(), now, version_);
  if (!packed) {
    // Having no ACK to send is an ordinary outcome here and must not close the connection.
    if (packed.error().Is(ErrNothingToPack())) return {};
    return std::unexpected(packed.error());
  }
  logShortHeaderPacket(packed->packet, ecn, packed->buffer.Len(), false);
  registerPackedShortHeaderPacket(packed->packet, ecn, now);
  sendQueue_->Send(std::move(packed->buffer), 0, ecn);
  return {};
}

base::Result<void> connection::sendProbePacket(SendMode mode, base::Time now) {
  EncryptionLevel level;
  switch (mode) {
    case SendMode::kSendPTOInitial:
      level = EncryptionLevel::kInitial;
      break;
    case SendMode::kSendPTOHandshake:
      level = EncryptionLevel::kHandshake;
      break;
    case SendMode::kSendPTOAppData:
      level = EncryptionLevel::k1RTT;
      break;
    default:
      return std::unexpected(base::Error(
          fmt::format("connection BUG: unexpected send mode: {}", static_cast<int>(mode))));
  }
  std::optional<coalescedPacket> packet;
  // Each round has the handler queue an outstanding packet's content again for this level. That
  // may still yield nothing to pack, so the loop continues until a packet is built or the handler
  // has no more to offer.
  while (!packet && sentPacketHandler_->QueueProbePacket(level)) {
    auto r = packer_->MaybePackPTOProbePacket(level, maxPacketSize(), now, version_);
    if (!r) return std::unexpected(r.error());
    packet = std::move(*r);
  }
  // With no old data to repeat, a PING gives the probe something the peer must acknowledge.
  if (!packet) {
    retransmissionQueue_.AddPing(level);
    auto r = packer_->MaybePackPTOProbePacket(level, maxPacketSize(), now, version_);
    if (!r) return std::unexpected(r.error());
    packet = std::move(*r);
  }
  // The PING should have guaranteed a packet, so an empty result is reported as a bug.
  // logCoalescedPacket also relies on at least one part being present.
  if (!packet || (packet->longHdrPackets.empty() && !packet->shortHdrPacket)) {
    return std::unexpected(base::Error(
        fmt::format("connection BUG: couldn't pack {} probe packet", protocol::String(level))));
  }
  const protocol::ECN ecn = sentPacketHandler_->ECNMode(packet->IsOnlyShortHeaderPacket());
  return sendPackedCoalescedPacket(*packet, ecn, now);
}

base::Result<protocol::ByteCount> connection::appendOneShortHeaderPacket(
    packetBuffer& buffer, protocol::ByteCount max_size, protocol::ECN ecn, base::Time now) {
  // The buffer may already hold earlier segments, so the packet's size is the growth: from 2400 to
  // 3600 bytes gives 1200.
  const int64_t start_len = buffer.Len();
  auto packet = packer_->AppendPacket(buffer, max_size, now, version_);
  if (!packet) return std::unexpected(packet.error());
  const auto size = static_cast<protocol::ByteCount>(buffer.Len() - start_len);
  // Must precede registration, which moves the frames out of the packet. Recycling comes last
  // because both steps still use it.
  logShortHeaderPacket(*packet, ecn, size, false);
  registerPackedShortHeaderPacket(*packet, ecn, now);
  packer_->recycle(*packet);
  return size;
}

void connection::registerPackedShortHeaderPacket(shortHeaderPacket& p, protocol::ECN ecn,
                                                 base::Time now) {
  // Path probes are registered with no acknowledged packet number and the last flag set. They
  // neither start the idle timing nor count towards connIDManager_.
  if (p.IsPathProbePacket) {
    sentPacketHandler_->SentPacket(
        now, p.PacketNumber, protocol::kInvalidPacketNumber, std::move(p.StreamFrames),
        std::move(p.Frames), EncryptionLevel::k1RTT, ecn, p.Length, p.IsPathMTUProbePacket, true);
    return;
  }
  // Only the first ack-eliciting packet after idle sets the time; later ones leave it alone. The
  // check comes before SentPacket because that call takes the frames it looks at.
  if (!timing_.firstAckElicitingPacketAfterIdleSentTime &&
      (!p.StreamFrames.empty() || p.IsAckEliciting())) {
    timing_.firstAckElicitingPacketAfterIdleSentTime = now;
  }
  sentPacketHandler_->SentPacket(
      now, p.PacketNumber, LargestAcked(p.Ack), std::move(p.StreamFrames), std::move(p.Frames),
      EncryptionLevel::k1RTT, ecn, p.Length, p.IsPathMTUProbePacket, false);
  connIDManager_->SentPacket();
}

base::Result<void> connection::sendPackedCoalescedPacket(coalescedPacket& packet, protocol::ECN ecn,
                                                         base::Time now) {
  // Logged before the loop below moves the frames into sentPacketHandler_.
  logCoalescedPacket(packet, ecn);
  for (longHeaderPacket& p : packet.longHdrPackets) {
    if (!timing_.firstAckElicitingPacketAfterIdleSentTime && p.IsAckEliciting()) {
      timing_.firstAckElicitingPacketAfterIdleSentTime = now;
    }
    const EncryptionLevel level = p.EncryptionLevel();
    sentPacketHandler_->SentPacket(now, p.header.PacketNumber, LargestAcked(p.ack),
                                   std::move(p.streamFrames), std::move(p.frames), level, ecn,
                                   p.length, false, false);
    // RFC 9001 4.9.1: a client's first Handshake packet ends its use of the Initial keys.
    if (perspective_ == protocol::Perspective::kClient && level == EncryptionLevel::kHandshake &&
        !droppedInitialKeys_) {
      // Happens at most once, since dropEncryptionLevel sets droppedInitialKeys_. The datagram is
      // already packed, so it can still be sent after the keys are gone.
      if (auto r = dropEncryptionLevel(EncryptionLevel::kInitial, now); !r) return r;
    }
  }
  if (packet.shortHdrPacket) {
    shortHeaderPacket& p = *packet.shortHdrPacket;
    if (!timing_.firstAckElicitingPacketAfterIdleSentTime && p.IsAckEliciting()) {
      timing_.firstAckElicitingPacketAfterIdleSentTime = now;
    }
    sentPacketHandler_->SentPacket(
        now, p.PacketNumber, LargestAcked(p.Ack), std::move(p.StreamFrames), std::move(p.Frames),
        EncryptionLevel::k1RTT, ecn, p.Length, p.IsPathMTUProbePacket, false);
  }
  // Called once per datagram, however many packets were coalesced into it.
  connIDManager_->SentPacket();
  sendQueue_->Send(std::move(packet.buffer), 0, ecn);
  return {};
}

void connection::logShortHeaderPacket(const shortHeaderPacket& p, protocol::ECN ecn,
                                      protocol::ByteCount size, bool is_coalesced) {
  if (logger_.Debug()) {
    // For a coalesced part, logCoalescedPacket has already printed the sending line for the whole
    // datagram.
    if (!is_coalesced) {
      logger_.Debugf("-> Sending packet {} ({} bytes) for connection {}, 1-RTT (ECN: {})",
                     p.PacketNumber, size, logID_, protocol::String(ecn));
    }
    logger_.Debugf(
        "\tShort Header{{DestConnectionID: {}, PacketNumber: {}, PacketNumberLen: {}, KeyPhase: "
        "{}}}",
        p.DestConnID.String(), p.PacketNumber, p.PacketNumberLen, protocol::String(p.KeyPhase));
    LogFrames(logger_, p.Ack, p.Frames, p.StreamFrames);
  }
  // Both the tracer and each of its callbacks are optional; the frame list is built only when
  // someone will receive it.
  if (tracer_ && tracer_->SentShortHeaderPacket) {
    const std::vector<logging::Frame> frames = TracingFrames(p.Frames, p.StreamFrames);
    tracer_->SentShortHeaderPacket(logging::ShortHeader{.DestConnectionID = p.DestConnID,
                                                        .PacketNumber = p.PacketNumber,
                                                        .PacketNumberLen = p.PacketNumberLen,
                                                        .KeyPhase = p.KeyPhase},
                                   size, ecn, p.Ack, frames);
  }
}

void connection::logLongHeaderPacket(const longHeaderPacket& p, protocol::ECN ecn) {
  if (logger_.Debug()) {
    p.header.Log(logger_);
    LogFrames(logger_, p.ack, p.frames, p.streamFrames);
  }
  if (tracer_ && tracer_->SentLongHeaderPacket) {
    const std::vector<logging::Frame> frames = TracingFrames(p.frames, p.streamFrames);
    tracer_->SentLongHeaderPacket(p.header, p.length, ecn, p.ack, frames);
  }
}

void connection::logCoalescedPacket(const coalescedPacket& packet, protocol::ECN ecn) {
  const auto len = static_cast<protocol::ByteCount>(packet.buffer.Len());
  if (packet.IsOnlyShortHeaderPacket()) {
    logShortHeaderPacket(*packet.shortHdrPacket, ecn, len, false);
    return;
  }
  if (logger_.Debug()) {
    if (packet.longHdrPackets.size() > 1) {
      logger_.Debugf("-> Sending coalesced packet ({} parts, {} bytes) for connection {}",
                     packet.longHdrPackets.size(), len, logID_);
    } else {
      // front() needs a long header part to exist: datagrams with only a short header packet
      // returned above, and sendProbePacket rejects empty ones.
      const longHeaderPacket& p = packet.longHdrPackets.front();
      logger_.Debugf("-> Sending packet {} ({} bytes) for connection {}, {}", p.header.PacketNumber,
                     len, logID_, protocol::String(p.EncryptionLevel()));
    }
  }
  for (const longHeaderPacket& p : packet.longHdrPackets) logLongHeaderPacket(p, ecn);
  if (packet.shortHdrPacket) {
    // Reports the part's own length, not the datagram's: a 300-byte 1-RTT packet inside a
    // 1200-byte datagram is logged as 300.
    logShortHeaderPacket(*packet.shortHdrPacket, ecn, packet.shortHdrPacket->Length, true);
  }
}

}  // namespace quic
