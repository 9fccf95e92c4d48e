/*
 * Builds outgoing QUIC packets. For an encryption level it fetches the sealer, peeks the next
 * packet number, and collects an ACK and frames that fit the remaining room from the crypto
 * streams, the retransmission queue or the app data composer. The result is staged in `scratch_`,
 * sealed behind whatever the packet buffer already holds, and then the packet number is popped.
 * Datagrams with several packets are planned completely before the first one is written, because
 * the Initial's padding depends on the total size. The staging members are shared by all packets,
 * so one packet must be sealed before the next is staged, and calls must not overlap.
 */
#include "quic/packet_packer.h"

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>

#include "base/random.h"
#include "quic/internal/handshake/crypto_errors.h"
#include "quic/internal/protocol/panic.h"
#include "quic/internal/wire/crypto_frame.h"
#include "quic/internal/wire/short_header.h"

namespace quic {

namespace {

using protocol::ByteCount;
using protocol::EncryptionLevel;
using protocol::PacketType;

// A datagram with less room than this left gets no further packet behind an Initial.
constexpr ByteCount kMinCoalescedRoom = 128;
// Counted from the start of the packet number. A receiver does not know that number's length until
// header protection is removed, so the sample sits at a fixed distance.
constexpr size_t kSampleOffset = 4;
constexpr size_t kSampleLen = 16;

// Packet number and payload must hold 4 bytes, so that the 16-byte header-protection sample,
// which starts 4 bytes into the packet number, lies inside the sealed packet.
ByteCount MinPadding(protocol::PacketNumberLen pn_len, ByteCount payload_len) {
  // A 1-byte packet number with a 1-byte payload gets 4 - 1 - 1 = 2 bytes of padding; with 2 and 2
  // bytes or more the result is 0. The subtraction may go negative, hence the clamp.
  return std::max<ByteCount>(0, 4 - pn_len - payload_len);
}

// Goes by the contents and ignores `length`; a payload with nothing but an ACK is not empty.
bool IsEmpty(const payload& p) {
  return p.ack == nullptr && p.frames.empty() && p.stream_frames.empty();
}

// ACK and CONNECTION_CLOSE frames do not ask for an acknowledgement, so a list made up of these,
// or an empty list, gives false. One other frame, such as a PING, is enough for true.
bool HasAckElicitingFrame(const std::vector<ackhandler::Frame>& frames) {
  return std::any_of(frames.begin(), frames.end(), [](const ackhandler::Frame& f) {
    return dynamic_cast<const wire::AckFrame*>(f.frame.get()) == nullptr &&
           dynamic_cast<const wire::ConnectionCloseFrame*>(f.frame.get()) == nullptr;
  });
}

// Leaves out the sealer's overhead, which the callers add. The minimum padding has to match what
// AppendLongHeaderPacket applies, or the planned datagram size would differ from the written one.
ByteCount LongHeaderLen(const wire::ExtendedHeader& hdr, const payload& p, protocol::Version v) {
  return hdr.GetLength(v) + p.length + MinPadding(hdr.PacketNumberLen, p.length);
}

// The counterpart for short headers, again without the sealer's overhead; PackPaddedProbe relies
// on it to hit an exact size.
ByteCount ShortHeaderLen(const protocol::ConnectionID& id, protocol::PacketNumberLen pn_len,
                         const payload& p) {
  return wire::ShortHeaderLen(id, pn_len) + p.length + MinPadding(pn_len, p.length);
}

// Keys not (yet) there make a level skipped; anything else is the caller's error.
bool IsMissingKeys(const base::Error& err) {
  return err.Is(handshake::ErrKeysNotYetAvailable()) || err.Is(handshake::ErrKeysDropped());
}

uint64_t RandomSeed() {
  std::array<uint8_t, 8> b{};
  base::SecureRandom(b);
  return base::LoadUint64(b);
}

}  // namespace

// The error is allocated once and never freed, so the reference stays valid even while other
// static objects are being destroyed.
const base::Error& ErrNothingToPack() {
  static const base::Error& err = *new base::Error("nothing to pack");
  return err;
}

// Derived from the header type alone. A type that carries no encrypted payload, such as Retry,
// panics.
EncryptionLevel longHeaderPacket::EncryptionLevel() const {
  switch (header.Type) {
    case PacketType::kInitial:
      return EncryptionLevel::kInitial;
    case PacketType::kHandshake:
      return EncryptionLevel::kHandshake;
    case PacketType::k0RTT:
      return EncryptionLevel::k0RTT;
    default:
      protocol::Panic("can't determine encryption level");
  }
}

bool longHeaderPacket::IsAckEliciting() const { return HasAckElicitingFrame(frames); }
bool shortHeaderPacket::IsAckEliciting() const { return HasAckElicitingFrame(Frames); }

packetPacker::packetPacker(protocol::ConnectionID src_conn_id,
                           std::function<protocol::ConnectionID()> get_dest_conn_id,
                           cryptoStream& initial_stream, cryptoStream& handshake_stream,
                           packetNumberManager& pn_manager,
                           retransmissionQueue& retransmission_queue,
                           handshake::CryptoSetup& crypto_setup, appDataComposer& app_data,
                           ackhandler::ReceivedPacketHandler& acks,
                           protocol::Perspective perspective)
    : srcConnID_(src_conn_id),
      getDestConnID_(std::move(get_dest_conn_id)),
      perspective_(perspective),
      cryptoSetup_(crypto_setup),
      initialStream_(initial_stream),
      handshakeStream_(handshake_stream),
      pnManager_(pn_manager),
      appData_(app_data),
      acks_(acks),
      retransmissionQueue_(retransmission_queue) {
  // One random seed serves as state and increment. The generator needs an odd increment to reach
  // its full period, so the lowest bit is set: a seed of 6 gives 7, and 7 stays 7.
  const uint64_t seed = RandomSeed();
  randState_ = seed;
  randInc_ = seed | 1;
  // Reserved once for a large packet; clearing the vector keeps its capacity, so staging a packet
  // normally does not allocate.
  scratch_.reserve(kLargePacketBufferSize);
}

wire::ExtendedHeader packetPacker::LongHeader(EncryptionLevel level, protocol::Version v) const {
  // Peeking does not use the number up. If no payload turns up, the header is dropped and the next
  // packet gets the same number, so no gap arises.
  auto [pn, pn_len] = pnManager_.PeekPacketNumber(level);
  wire::ExtendedHeader hdr;
  hdr.PacketNumber = pn;
  hdr.PacketNumberLen = pn_len;
  hdr.Version = v;
  hdr.SrcConnectionID = srcConnID_;
  hdr.DestConnectionID = getDestConnID_();
  switch (level) {
    case EncryptionLevel::kInitial:
      hdr.Type = PacketType::kInitial;
      // Initial is the only type built here whose header has a token field.
      hdr.Token = token_;
      break;
    case EncryptionLevel::kHandshake:
      hdr.Type = PacketType::kHandshake;
      break;
    case EncryptionLevel::k0RTT:
      hdr.Type = PacketType::k0RTT;
      break;
    default:
      // 1-RTT packets end up here too if passed by mistake: they use a short header, which
      // ShortHeaderTarget prepares.
      protocol::Panic("unknown encryption level");
  }
  return hdr;
}

// Fixes everything the short header needs before the payload is collected, since the header's
// length decides how much room is left. The destination ID is a parameter because a path probe
// uses a different one from the connection's current ID.
packetPacker::shortHeaderTarget packetPacker::ShortHeaderTarget(
    handshake::ShortHeaderSealer& sealer, protocol::ConnectionID dest_conn_id) const {
  auto [pn, pn_len] = pnManager_.PeekPacketNumber(EncryptionLevel::k1RTT);
  return {.dest_conn_id = dest_conn_id, .pn = pn, .pn_len = pn_len, .key_phase = sealer.KeyPhase()};
}

// Collects an Initial or Handshake payload: an ACK if allowed, then either retransmissions or new
// CRYPTO data. `max_len` must already exclude the sealer's overhead; ACK and header are subtracted
// here. No value means there is nothing to send or nothing fitted.
std::optional<packetPacker::longHeaderPayload> packetPacker::MaybeGetCryptoPayload(
    ByteCount max_len, EncryptionLevel level, base::Time now, bool only_ack, bool ack_allowed,
    protocol::Version v) {
  if (only_ack) {
    // The last argument is true when the ACK would travel alone; the call further down computes
    // the same condition from the pending data.
    wire::AckFrame* ack = acks_.GetAckFrame(level, now, true);
    if (ack == nullptr) return std::nullopt;
    longHeaderPayload p{.header = LongHeader(level, v), .content = {}};
    p.content.ack = ack;
    p.content.length = ack->Length(v);
    return p;
  }

  const bool initial = level == EncryptionLevel::kInitial;
  cryptoStream& stream = initial ? initialStream_ : handshakeStream_;
  const bool has_retransmission =
      initial ? retransmissionQueue_.HasInitialData() : retransmissionQueue_.HasHandshakeData();
  const bool has_data = stream.HasData();
  wire::AckFrame* ack = nullptr;
  // With ack_allowed false no ACK is requested at all, so the level yields a packet only if it has
  // CRYPTO data or retransmissions.
  if (ack_allowed) ack = acks_.GetAckFrame(level, now, !has_retransmission && !has_data);
  if (!has_retransmission && !has_data && ack == nullptr) return std::nullopt;

  longHeaderPayload p;
  if (ack != nullptr) {
    p.content.ack = ack;
    p.content.length = ack->Length(v);
    // What remains after ACK and header is the room for frames: of 1200 bytes, an ACK of 6 and a
    // header of 30 leave 1164.
    max_len -= p.content.length;
  }
  p.header = LongHeader(level, v);
  max_len -= p.header.GetLength(v);
  // Attached to every frame added below, fresh or retransmitted, so that its fate is reported to
  // the retransmission queue's handler for this level.
  ackhandler::FrameHandler* handler = initial ? retransmissionQueue_.InitialAckHandler()
                                              : retransmissionQueue_.HandshakeAckHandler();
  if (has_retransmission) {
    // Lost data goes first; new data waits for the next packet.
    while (true) {
      // Each request passes the room still left, so the frames together cannot exceed it; a null
      // result ends the loop.
      std::unique_ptr<wire::Frame> f = initial ? retransmissionQueue_.GetInitialFrame(max_len, v)
                                               : retransmissionQueue_.GetHandshakeFrame(max_len, v);
      if (f == nullptr) break;
      // Must be read before the frame is moved into the list, because `f` is null afterwards.
      const ByteCount len = f->Length(v);
      p.content.frames.push_back({.frame = std::move(f), .handler = handler});
      p.content.length += len;
      max_len -= len;
    }
  } else if (has_data) {
    auto f = std::make_unique<wire::CryptoFrame>(stream.PopCryptoFrame(max_len));
    // A frame without data is dropped rather than sent; if there is no ACK either, the payload
    // then counts as empty.
    if (!f->Data.empty()) {
      p.content.length += f->Length(v);
      p.content.frames.push_back({.frame = std::move(f), .handler = handler});
    }
  }
  // Pending data alone does not guarantee a packet: when no frame fitted and there is no ACK, the
  // level is left out.
  if (IsEmpty(p.content)) return std::nullopt;
  return p;
}

// Returns what the Initial must add to bring the whole datagram to max_size; `size` therefore
// includes the packets behind it. With an Initial of 300 bytes, a Handshake packet of 500 and a
// limit of 1200, it returns 400. A client pads even an Initial that holds just an ACK.
ByteCount packetPacker::InitialPadding(const payload& p, ByteCount size, ByteCount max_size) const {
  // A server pads only ack-eliciting Initials: padding a lone ACK would let a spoofed client
  // make the server amplify more.
  if (perspective_ == protocol::Perspective::kServer && !HasAckElicitingFrame(p.frames)) return 0;
  // Keeps the result from going negative when the datagram is already full.
  if (size >= max_size) return 0;
  return max_size - size;
}

// Works in two passes. The first picks payloads for Initial, Handshake and then 1-RTT or 0-RTT,
// and adds up their sizes; the second writes them in that order. The passes cannot be merged,
// since the Initial comes first but its padding depends on everything after it. An empty result
// means that no level had anything to send.
base::Result<std::optional<coalescedPacket>> packetPacker::PackCoalescedPacket(
    bool only_ack, ByteCount max_size, base::Time now, protocol::Version v) {
  ByteCount size = 0;
  std::optional<longHeaderPayload> initial, handshake, zero_rtt;
  std::optional<payload> one_rtt;
  std::optional<shortHeaderTarget> one_rtt_target;

  auto initial_sealer = cryptoSetup_.GetInitialSealer();
  // Initial keys may be missing here only because they were dropped; keys that are not yet
  // available are an error, unlike at the later levels.
  if (!initial_sealer && !initial_sealer.error().Is(handshake::ErrKeysDropped())) {
    return std::unexpected(std::move(initial_sealer).error());
  }
  if (initial_sealer) {
    const auto overhead = static_cast<ByteCount>((*initial_sealer)->Overhead());
    initial = MaybeGetCryptoPayload(max_size - overhead, EncryptionLevel::kInitial, now, only_ack,
                                    true, v);
    // The running total includes header, payload, minimum padding and overhead, so it equals the
    // Initial's sealed size before it is padded.
    if (initial) size += LongHeaderLen(initial->header, initial->content, v) + overhead;
  }

  // While nothing is planned, the next level is tried in any mode. After that an ACK-only call
  // stops, and a normal one continues if more than 128 bytes remain: with a limit of 1200, a size
  // of 1071 continues and 1072 does not.
  const auto room_left = [&] {
    return size == 0 || (!only_ack && size < max_size - kMinCoalescedRoom);
  };
  // Starts as a successful result holding null. It is dereferenced in the second pass only if
  // `handshake` is set, which requires a real sealer to have been stored.
  base::Result<handshake::LongHeaderSealer*> handshake_sealer = nullptr;
  if (room_left()) {
    handshake_sealer = cryptoSetup_.GetHandshakeSealer();
    if (!handshake_sealer && !IsMissingKeys(handshake_sealer.error())) {
      return std::unexpected(std::move(handshake_sealer).error());
    }
    if (handshake_sealer) {
      const auto overhead = static_cast<ByteCount>((*handshake_sealer)->Overhead());
      // The ACK is allowed only when this would be the datagram's first packet. With 300 bytes
      // planned, an overhead of 16 and a limit of 1200, 884 bytes are left for header and payload.
      handshake = MaybeGetCryptoPayload(max_size - size - overhead, EncryptionLevel::kHandshake,
                                        now, only_ack, size == 0, v);
      if (handshake) size += LongHeaderLen(handshake->header, handshake->content, v) + overhead;
    }
  }

  base::Result<handshake::ShortHeaderSealer*> one_rtt_sealer = nullptr;
  base::Result<handshake::LongHeaderSealer*> zero_rtt_sealer = nullptr;
  if (room_left()) {
    one_rtt_sealer = cryptoSetup_.Get1RTTSealer();
    if (!one_rtt_sealer && !IsMissingKeys(one_rtt_sealer.error())) {
      return std::unexpected(std::move(one_rtt_sealer).error());
    }
    if (one_rtt_sealer) {
      handshake::ShortHeaderSealer& sealer = **one_rtt_sealer;
      // The target comes before the payload, because the composer has to be told the room left
      // after this header.
      one_rtt_target = ShortHeaderTarget(sealer, getDestConnID_());
      const auto overhead = static_cast<ByteCount>(sealer.Overhead());
      const ByteCount hdr_len =
          wire::ShortHeaderLen(one_rtt_target->dest_conn_id, one_rtt_target->pn_len);
      payload p = appData_.maybeGetAppDataPacket(max_size - size - hdr_len - overhead, only_ack,
                                                 size == 0, now, v);
      if (!IsEmpty(p)) {
        size += ShortHeaderLen(one_rtt_target->dest_conn_id, one_rtt_target->pn_len, p) + overhead;
        one_rtt = std::move(p);
      }
    } else if (perspective_ == protocol::Perspective::kClient && !only_ack) {
      // Reached when 1-RTT keys are missing, so 0-RTT and 1-RTT never share a datagram in this
      // method. Servers do not send 0-RTT, and such packets cannot carry an ACK, which rules out
      // ACK-only calls.
      zero_rtt_sealer = cryptoSetup_.Get0RTTSealer();
      if (!zero_rtt_sealer && !IsMissingKeys(zero_rtt_sealer.error())) {
        return std::unexpected(std::move(zero_rtt_sealer).error());
      }
      if (zero_rtt_sealer) {
        const auto overhead = static_cast<ByteCount>((*zero_rtt_sealer)->Overhead());
        // The header is built first because its length limits the payload. If the payload stays
        // empty the header is discarded, and its packet number has merely been peeked.
        longHeaderPayload p{.header = LongHeader(EncryptionLevel::k0RTT, v), .content = {}};
        p.content = appData_.maybeGetAppDataPacketFor0RTT(
            max_size - size - p.header.GetLength(v) - overhead, now, v);
        if (!IsEmpty(p.content)) {
          size += LongHeaderLen(p.header, p.content, v) + overhead;
          zero_rtt = std::move(p);
        }
      }
    }
  }

  // Leaves before a packet buffer is taken.
  if (!initial && !handshake && !zero_rtt && !one_rtt) return std::nullopt;

  packetBuffer buffer = getPacketBuffer();
  coalescedPacket packet;
  if (initial) {
    // Computed before the payload is moved away, and from the total of all planned packets rather
    // than from the Initial alone.
    const ByteCount padding = InitialPadding(initial->content, size, max_size);
    auto written = AppendLongHeaderPacket(buffer, std::move(*initial), padding,
                                          EncryptionLevel::kInitial, **initial_sealer, v);
    if (!written) return std::unexpected(std::move(written).error());
    packet.longHdrPackets.push_back(std::move(*written));
  }
  if (handshake) {
    auto written = AppendLongHeaderPacket(buffer, std::move(*handshake), 0,
                                          EncryptionLevel::kHandshake, **handshake_sealer, v);
    if (!written) return std::unexpected(std::move(written).error());
    packet.longHdrPackets.push_back(std::move(*written));
  }
  if (zero_rtt) {
    auto written = AppendLongHeaderPacket(buffer, std::move(*zero_rtt), 0, EncryptionLevel::k0RTT,
                                          **zero_rtt_sealer, v);
    if (!written) return std::unexpected(std::move(written).error());
    packet.longHdrPackets.push_back(std::move(*written));
  } else if (one_rtt) {
    // A short header has no length field, so this packet extends to the end of the datagram and
    // has to come last.
    auto written = AppendShortHeaderPacket(buffer, *one_rtt_target, std::move(*one_rtt), 0,
                                           max_size, **one_rtt_sealer, false, v);
    if (!written) return std::unexpected(std::move(written).error());
    packet.shortHdrPacket = std::move(*written);
  }
  packet.buffer = std::move(buffer);
  return packet;
}

// Adds one 1-RTT packet behind whatever the caller's buffer already holds. Missing keys are passed
// on as an error, and an empty payload becomes ErrNothingToPack, which lets a caller tell the end
// of the data from a failure.
base::Result<shortHeaderPacket> packetPacker::AppendPacket(packetBuffer& buffer, ByteCount max_size,
                                                           base::Time now, protocol::Version v) {
  auto sealer = cryptoSetup_.Get1RTTSealer();
  if (!sealer) return std::unexpected(std::move(sealer).error());
  const shortHeaderTarget target = ShortHeaderTarget(**sealer, getDestConnID_());
  const ByteCount hdr_len = wire::ShortHeaderLen(target.dest_conn_id, target.pn_len);
  payload p = appData_.maybeGetAppDataPacket(
      max_size - hdr_len - static_cast<ByteCount>((*sealer)->Overhead()), false, true, now, v);
  if (IsEmpty(p)) {
    // The frame lists go back to the composer although no packet was made from them.
    appData_.recycle(p.stream_frames, p.frames);
    return std::unexpected(ErrNothingToPack());
  }
  return AppendShortHeaderPacket(buffer, target, std::move(p), 0, max_size, **sealer, false, v);
}

base::Result<packedShortHeaderPacket> packetPacker::PackAckOnlyPacket(ByteCount max_size,
                                                                      base::Time now,
                                                                      protocol::Version v) {
  auto sealer = cryptoSetup_.Get1RTTSealer();
  if (!sealer) return std::unexpected(std::move(sealer).error());
  const shortHeaderTarget target = ShortHeaderTarget(**sealer, getDestConnID_());
  const ByteCount hdr_len = wire::ShortHeaderLen(target.dest_conn_id, target.pn_len);
  // Same request as in AppendPacket, except that the first flag restricts the composer to an ACK.
  payload p = appData_.maybeGetAppDataPacket(
      max_size - hdr_len - static_cast<ByteCount>((*sealer)->Overhead()), true, true, now, v);
  if (IsEmpty(p)) return std::unexpected(ErrNothingToPack());
  // Taken only once there is something to write, so the empty case needs no buffer.
  packetBuffer buffer = getPacketBuffer();
  auto written =
      AppendShortHeaderPacket(buffer, target, std::move(p), 0, max_size, **sealer, false, v);
  if (!written) return std::unexpected(std::move(written).error());
  return packedShortHeaderPacket{.packet = std::move(*written), .buffer = std::move(buffer)};
}

// Packs a probe for exactly one level, without coalescing others. No value means the level has
// nothing to send. Missing keys are an error here, because the caller asked for this level in
// particular.
base::Result<std::optional<coalescedPacket>> packetPacker::MaybePackPTOProbePacket(
    EncryptionLevel level, ByteCount max_size, base::Time now, protocol::Version v) {
  if (level == EncryptionLevel::k1RTT) {
    auto sealer = cryptoSetup_.Get1RTTSealer();
    if (!sealer) return std::unexpected(std::move(sealer).error());
    const shortHeaderTarget target = ShortHeaderTarget(**sealer, getDestConnID_());
    const ByteCount hdr_len = wire::ShortHeaderLen(target.dest_conn_id, target.pn_len);
    payload p = appData_.maybeGetAppDataPacket(
        max_size - static_cast<ByteCount>((*sealer)->Overhead()) - hdr_len, false, true, now, v);
    if (IsEmpty(p)) return std::nullopt;
    packetBuffer buffer = getPacketBuffer();
    auto written =
        AppendShortHeaderPacket(buffer, target, std::move(p), 0, max_size, **sealer, false, v);
    if (!written) return std::unexpected(std::move(written).error());
    // The single short-header packet is wrapped in a coalescedPacket, so that callers get the same
    // type for every level.
    coalescedPacket packet;
    packet.buffer = std::move(buffer);
    packet.shortHdrPacket = std::move(*written);
    return packet;
  }

  base::Result<handshake::LongHeaderSealer*> sealer = nullptr;
  switch (level) {
    case EncryptionLevel::kInitial:
      sealer = cryptoSetup_.GetInitialSealer();
      break;
    case EncryptionLevel::kHandshake:
      sealer = cryptoSetup_.GetHandshakeSealer();
      break;
    default:
      // 0-RTT is not a level that can be probed and ends here.
      protocol::Panic("unknown encryption level");
  }
  if (!sealer) return std::unexpected(std::move(sealer).error());
  const auto overhead = static_cast<ByteCount>((*sealer)->Overhead());
  // Neither flag restricts the payload: an ACK may ride along with CRYPTO data or go alone.
  auto p = MaybeGetCryptoPayload(max_size - overhead, level, now, false, true, v);
  if (!p) return std::nullopt;
  ByteCount padding = 0;
  if (level == EncryptionLevel::kInitial) {
    // Nothing follows this Initial, so its own sealed size is the size of the datagram.
    padding =
        InitialPadding(p->content, LongHeaderLen(p->header, p->content, v) + overhead, max_size);
  }
  packetBuffer buffer = getPacketBuffer();
  auto written = AppendLongHeaderPacket(buffer, std::move(*p), padding, level, **sealer, v);
  if (!written) return std::unexpected(std::move(written).error());
  coalescedPacket packet;
  packet.buffer = std::move(buffer);
  packet.longHdrPackets.push_back(std::move(*written));
  return packet;
}

// Wraps a single frame in a packet of exactly `size` bytes. MTU and path probes share it and
// differ in size, destination ID and flags.
base::Result<packedShortHeaderPacket> packetPacker::PackPaddedProbe(
    const shortHeaderTarget& target, ackhandler::Frame frame, ByteCount size,
    handshake::ShortHeaderSealer& sealer, bool mtu_probe, protocol::Version v) {
  payload p;
  // Has to be taken before the frame is moved into the payload.
  p.length = frame.frame->Length(v);
  p.frames.push_back(std::move(frame));
  // With a size of 1400, an 11-byte header, a 1-byte frame and an overhead of 16, the padding is
  // 1372. ShortHeaderLen already contains the minimum padding, which AppendShortHeaderPacket adds
  // again by itself, so it is not counted twice.
  const ByteCount padding = size - ShortHeaderLen(target.dest_conn_id, target.pn_len, p) -
                            static_cast<ByteCount>(sealer.Overhead());
  // A negative value means the frame does not fit, and subtracting it gives the size needed:
  // padding of -20 at a size of 100 is reported as 120 bytes.
  if (padding < 0) {
    return std::unexpected(base::Error(fmt::format(
        "PacketPacker BUG: packet too large ({} bytes, allowed {} bytes)", size - padding, size)));
  }
  packetBuffer buffer = getPacketBuffer();
  auto written =
      AppendShortHeaderPacket(buffer, target, std::move(p), padding, size, sealer, mtu_probe, v);
  if (!written) return std::unexpected(std::move(written).error());
  // Every packet from this method is either an MTU probe or a path probe, so one flag settles
  // both.
  written->IsPathProbePacket = !mtu_probe;
  return packedShortHeaderPacket{.packet = std::move(*written), .buffer = std::move(buffer)};
}

base::Result<packedShortHeaderPacket> packetPacker::PackMTUProbePacket(ackhandler::Frame ping,
                                                                       ByteCount size,
                                                                       protocol::Version v) {
  auto sealer = cryptoSetup_.Get1RTTSealer();
  if (!sealer) return std::unexpected(std::move(sealer).error());
  return PackPaddedProbe(ShortHeaderTarget(**sealer, getDestConnID_()), std::move(ping), size,
                         **sealer, true, v);
}

// The destination ID comes from the caller instead of getDestConnID_, as the probed path uses its
// own connection ID. The packet has a fixed size and so takes no size limit.
base::Result<packedShortHeaderPacket> packetPacker::PackPathProbePacket(
    const protocol::ConnectionID& dest_conn_id, ackhandler::Frame frame, protocol::Version v) {
  auto sealer = cryptoSetup_.Get1RTTSealer();
  if (!sealer) return std::unexpected(std::move(sealer).error());
  return PackPaddedProbe(ShortHeaderTarget(**sealer, dest_conn_id), std::move(frame),
                         kPathProbePacketSize, **sealer, false, v);
}

base::Result<coalescedPacket> packetPacker::PackConnectionClose(const qerr::TransportError& err,
                                                                ByteCount max_size,
                                                                protocol::Version v) {
  // TLS alerts occupy 256 consecutive codes, one for each value of the alert byte, so the upper
  // bound is exclusive.
  const auto code = static_cast<uint64_t>(err.ErrorCode);
  const bool crypto_error =
      code >= qerr::kFirstCryptoError && code < qerr::kFirstCryptoError + 0x100;
  wire::ConnectionCloseFrame frame;
  frame.ErrorCode = code;
  frame.FrameType = err.FrameType;
  // A TLS alert's details stay inside the endpoint.
  if (!crypto_error) frame.ReasonPhrase = err.ErrorMessage;
  return PackClose(std::move(frame), max_size, v);
}

base::Result<coalescedPacket> packetPacker::PackApplicationClose(const qerr::ApplicationError& err,
                                                                 ByteCount max_size,
                                                                 protocol::Version v) {
  wire::ConnectionCloseFrame frame;
  // Marks the frame so that PackClose can replace it at the levels where an application error must
  // not appear.
  frame.IsApplicationError = true;
  frame.ErrorCode = err.ErrorCode;
  frame.ReasonPhrase = err.ErrorMessage;
  return PackClose(std::move(frame), max_size, v);
}

// Puts a CONNECTION_CLOSE into one packet for each level whose keys are present, since the peer
// may not have the newer keys yet. Like PackCoalescedPacket it sizes everything first and writes
// afterwards. If every level is skipped, the result is a packet with an empty buffer, not an
// error.
base::Result<coalescedPacket> packetPacker::PackClose(wire::ConnectionCloseFrame frame,
                                                      ByteCount max_size, protocol::Version v) {
  // One planned packet. Either long_sealer and header are set, or short_sealer and target; the
  // write loop decides by short_sealer.
  struct Level {
    EncryptionLevel level;
    handshake::LongHeaderSealer* long_sealer = nullptr;
    handshake::ShortHeaderSealer* short_sealer = nullptr;
    std::optional<wire::ExtendedHeader> header{};
    std::optional<shortHeaderTarget> target{};
    payload content{};
  };
  std::vector<Level> levels;
  ByteCount size = 0;
  // The order is also the order on the wire: Initial first, 1-RTT last, because a short-header
  // packet runs to the end of the datagram.
  for (EncryptionLevel level : {EncryptionLevel::kInitial, EncryptionLevel::kHandshake,
                                EncryptionLevel::k0RTT, EncryptionLevel::k1RTT}) {
    if (level == EncryptionLevel::k0RTT && perspective_ == protocol::Perspective::kServer) continue;
    // Every level gets its own copy, as the frame may be replaced below and is then owned by that
    // level's payload.
    auto close = std::make_unique<wire::ConnectionCloseFrame>(frame);
    // Observers can derive the Initial keys, and the handshake is not finished at either level.
    // The application's code and reason are therefore replaced by a general transport error with
    // an empty reason.
    if (close->IsApplicationError &&
        (level == EncryptionLevel::kInitial || level == EncryptionLevel::kHandshake)) {
      *close = wire::ConnectionCloseFrame{};
      close->ErrorCode =
          static_cast<uint64_t>(qerr::TransportErrorCode::kApplicationErrorErrorCode);
    }
    Level l{.level = level};
    l.content.length = close->Length(v);
    // No handler is set: a lost close frame is not reported for retransmission.
    l.content.frames.push_back({.frame = std::move(close)});

    if (level == EncryptionLevel::k1RTT) {
      auto sealer = cryptoSetup_.Get1RTTSealer();
      if (!sealer) {
        // Skips just this level; the frame built for it is freed with `l`.
        if (IsMissingKeys(sealer.error())) continue;
        return std::unexpected(std::move(sealer).error());
      }
      l.short_sealer = *sealer;
      l.target = ShortHeaderTarget(**sealer, getDestConnID_());
      size += ShortHeaderLen(l.target->dest_conn_id, l.target->pn_len, l.content) +
              static_cast<ByteCount>((*sealer)->Overhead());
    } else {
      auto sealer = level == EncryptionLevel::kInitial     ? cryptoSetup_.GetInitialSealer()
                    : level == EncryptionLevel::kHandshake ? cryptoSetup_.GetHandshakeSealer()
                                                           : cryptoSetup_.Get0RTTSealer();
      if (!sealer) {
        if (IsMissingKeys(sealer.error())) continue;
        return std::unexpected(std::move(sealer).error());
      }
      l.long_sealer = *sealer;
      l.header = LongHeader(level, v);
      size +=
          LongHeaderLen(*l.header, l.content, v) + static_cast<ByteCount>((*sealer)->Overhead());
    }
    levels.push_back(std::move(l));
  }

  packetBuffer buffer = getPacketBuffer();
  coalescedPacket packet;
  for (Level& l : levels) {
    if (l.short_sealer != nullptr) {
      auto written = AppendShortHeaderPacket(buffer, *l.target, std::move(l.content), 0, max_size,
                                             *l.short_sealer, false, v);
      if (!written) return std::unexpected(std::move(written).error());
      packet.shortHdrPacket = std::move(*written);
      continue;
    }
    // This has an effect on the client only: a close frame is not ack-eliciting, so a server's
    // Initial gets no padding here.
    const ByteCount padding =
        l.level == EncryptionLevel::kInitial ? InitialPadding(l.content, size, max_size) : 0;
    auto written = AppendLongHeaderPacket(
        buffer, longHeaderPayload{.header = std::move(*l.header), .content = std::move(l.content)},
        padding, l.level, *l.long_sealer, v);
    if (!written) return std::unexpected(std::move(written).error());
    packet.longHdrPackets.push_back(std::move(*written));
  }
  packet.buffer = std::move(buffer);
  return packet;
}

// Stages, seals and accounts for one long-header packet at the end of `buffer`. `extra_padding`
// comes on top of the minimum that the header-protection sample requires.
base::Result<longHeaderPacket> packetPacker::AppendLongHeaderPacket(
    packetBuffer& buffer, longHeaderPayload p, ByteCount extra_padding, EncryptionLevel level,
    handshake::LongHeaderSealer& sealer, protocol::Version v) {
  const ByteCount padding = MinPadding(p.header.PacketNumberLen, p.content.length) + extra_padding;
  // The Length field covers the packet number, the payload with its padding and the sealer's
  // overhead, so it has to be set before the header is serialised. A 2-byte number, 100 bytes of
  // frames and an overhead of 16 give 118.
  p.header.Length = p.header.PacketNumberLen + static_cast<ByteCount>(sealer.Overhead()) +
                    p.content.length + padding;
  scratch_.clear();
  if (auto r = p.header.Append(scratch_, v); !r) return std::unexpected(std::move(r).error());
  // Marks where the header ends in `scratch_`; SealInto authenticates the bytes before it and
  // encrypts those after it.
  const size_t hdr_len = scratch_.size();
  if (auto r = AppendPayload(p.content, padding, v); !r) return std::unexpected(r.error());
  auto length = SealInto(buffer, hdr_len, static_cast<size_t>(p.header.PacketNumberLen),
                         p.header.PacketNumber, sealer);
  if (!length) return std::unexpected(std::move(length).error());
  // The number is used up only after the packet has been sealed, so a failure before this point
  // leaves it for the next packet.
  if (auto r = CheckPoppedPacketNumber(level, p.header.PacketNumber); !r) {
    return std::unexpected(r.error());
  }
  return longHeaderPacket{.header = std::move(p.header),
                          .ack = p.content.ack,
                          .frames = std::move(p.content.frames),
                          .streamFrames = std::move(p.content.stream_frames),
                          .length = *length};
}

// The short-header counterpart of AppendLongHeaderPacket. The header has no length field to fill
// in, but the finished size is checked against max_size before anything reaches the buffer.
base::Result<shortHeaderPacket> packetPacker::AppendShortHeaderPacket(
    packetBuffer& buffer, const shortHeaderTarget& target, payload p, ByteCount extra_padding,
    ByteCount max_size, handshake::ShortHeaderSealer& sealer, bool mtu_probe, protocol::Version v) {
  const ByteCount padding = MinPadding(target.pn_len, p.length) + extra_padding;
  scratch_.clear();
  if (auto r = wire::AppendShortHeader(scratch_, target.dest_conn_id, target.pn, target.pn_len,
                                       target.key_phase);
      !r) {
    return std::unexpected(std::move(r).error());
  }
  const size_t hdr_len = scratch_.size();
  if (auto r = AppendPayload(p, padding, v); !r) return std::unexpected(r.error());
  // STREAM data is not in `scratch_`, so its bytes are added separately, along with the sealer's
  // overhead.
  const ByteCount size = static_cast<ByteCount>(scratch_.size() + stagedBytes_ + sealer.Overhead());
  // MTU probes skip this check, but SealInto still holds them to the buffer's capacity.
  if (!mtu_probe && size > max_size) {
    return std::unexpected(base::Error(fmt::format(
        "PacketPacker BUG: packet too large ({} bytes, allowed {} bytes)", size, max_size)));
  }
  auto length = SealInto(buffer, hdr_len, static_cast<size_t>(target.pn_len), target.pn, sealer);
  if (!length) return std::unexpected(std::move(length).error());
  if (auto r = CheckPoppedPacketNumber(EncryptionLevel::k1RTT, target.pn); !r) {
    return std::unexpected(r.error());
  }
  return shortHeaderPacket{.PacketNumber = target.pn,
                           .Frames = std::move(p.frames),
                           .StreamFrames = std::move(p.stream_frames),
                           .Ack = p.ack,
                           .Length = *length,
                           .IsPathMTUProbePacket = mtu_probe,
                           .DestConnID = target.dest_conn_id,
                           .PacketNumberLen = target.pn_len,
                           .KeyPhase = target.key_phase};
}

// Writes the payload behind the header in the order ACK, padding, other frames, STREAM frames.
// STREAM data is not copied into `scratch_`; its place is noted and SealInto weaves it in.
base::Result<void> packetPacker::AppendPayload(payload& p, ByteCount padding, protocol::Version v) {
  // The header is already staged, so its size is kept to leave it out of the length check at the
  // end.
  const size_t start = scratch_.size();
  stagedData_.clear();
  stagedBytes_ = 0;
  if (p.ack != nullptr) {
    if (auto r = p.ack->Append(scratch_, v); !r) return r;
  }
  // Zero bytes are PADDING frames. They go before the STREAM frames because a STREAM frame without
  // a length field extends to the end of the packet and would swallow any padding after it.
  scratch_.resize(scratch_.size() + static_cast<size_t>(padding), 0);
  // The order of other frames carries no meaning; shuffling it keeps an observer from
  // fingerprinting this implementation by it. STREAM frames stay in order, last.
  if (p.frames.size() > 1) Shuffle(p.frames);
  for (const ackhandler::Frame& f : p.frames) {
    if (auto r = f.frame->Append(scratch_, v); !r) return r;
  }
  for (const ackhandler::StreamFrame& f : p.stream_frames) {
    if (auto r = f.frame->AppendHeader(scratch_, v); !r) return r;
    // A frame that merely ends a stream has a header but no data, so there is no piece to insert.
    if (f.frame->Data.empty()) continue;
    // Stores an offset, not a pointer, because later headers may make `scratch_` reallocate. The
    // callers move the frames out of `p` only after SealInto has read the data.
    stagedData_.push_back({.at = scratch_.size(), .data = f.frame->Data});
    stagedBytes_ += f.frame->Data.size();
  }
  // With a 20-byte header, a 5-byte ACK, 10 bytes of padding, a 3-byte STREAM header and 100 bytes
  // of data, this is 38 + 100 - 20 - 10 = 108, which must equal the planned length. A mismatch
  // would make the header's Length and the size planning wrong.
  const auto written = static_cast<ByteCount>(scratch_.size() + stagedBytes_ - start) - padding;
  if (written != p.length) {
    return std::unexpected(base::Error(
        fmt::format("PacketPacker BUG: payload size inconsistent (expected {}, got {} bytes)",
                    p.length, written)));
  }
  return {};
}

// Joins the staged header, frames and STREAM data into one sealed packet at the end of the buffer,
// for either kind of sealer. `hdr_len` includes the packet number, whose last `pn_len` bytes are
// located from it.
template <typename Sealer>
base::Result<ByteCount> packetPacker::SealInto(packetBuffer& buffer, size_t hdr_len, size_t pn_len,
                                               protocol::PacketNumber pn, Sealer& sealer) {
  const size_t start = static_cast<size_t>(buffer.Len());
  const size_t length = scratch_.size() + stagedBytes_ + sealer.Overhead();
  // Checked before the buffer grows, so a packet that does not fit leaves the buffer as it was.
  if (start + length > static_cast<size_t>(buffer.Cap())) {
    return std::unexpected(
        base::Error(fmt::format("PacketPacker BUG: packet too large ({} bytes, allowed {} bytes)",
                                length, buffer.Cap() - static_cast<int64_t>(start))));
  }
  // The length is raised first so that the span taken from Data covers the new packet.
  buffer.SetLen(start + length);
  const std::span<uint8_t> packet = buffer.Data().subspan(start, length);
  const base::ByteSpan header = std::span(scratch_).first(hdr_len);
  std::copy(header.begin(), header.end(), packet.begin());
  sealParts_.clear();
  // Cuts `scratch_` at the noted offsets. With a header of 20 bytes and data A at 30 and B at 33,
  // the pieces are bytes 20 to 29, A, bytes 30 to 32, B and the rest.
  size_t from = hdr_len;
  for (const stagedData& staged : stagedData_) {
    sealParts_.push_back(std::span(scratch_).subspan(from, staged.at - from));
    sealParts_.push_back(staged.data);
    from = staged.at;
  }
  // The rest is empty when the packet ends in STREAM data, and it is the whole payload when there
  // is none.
  sealParts_.push_back(std::span(scratch_).subspan(from));
  // Must run before EncryptHeader, which samples the ciphertext written here. The header passed
  // along is the plain copy in `scratch_`, which the masking below does not touch.
  sealer.SealParts(packet.subspan(hdr_len), sealParts_, pn, header);
  const size_t pn_offset = hdr_len - pn_len;
  // With a 20-byte header and a 2-byte number, the number starts at 18 and the sample covers bytes
  // 22 to 37. Minimum padding guarantees that a packet with a 16-byte tag reaches that far.
  sealer.EncryptHeader(packet.subspan(pn_offset + kSampleOffset, kSampleLen), packet[0],
                       packet.subspan(pn_offset, pn_len));
  return static_cast<ByteCount>(length);
}

// Uses up the number that was peeked when the header was built. If the two differ, the packet was
// sealed under a number the manager did not assign, so it is reported as an error.
base::Result<void> packetPacker::CheckPoppedPacketNumber(EncryptionLevel level,
                                                         protocol::PacketNumber peeked) {
  const protocol::PacketNumber popped = pnManager_.PopPacketNumber(level);
  if (popped != peeked) {
    return std::unexpected(base::Error(fmt::format(
        "packetPacker BUG: Peeked and Popped packet numbers do not match: expected {}, got {}",
        peeked, popped)));
  }
  return {};
}

// Requires a non-empty list, as the loop starts at size - 1, which would wrap around for zero;
// AppendPayload calls it for two frames or more.
void packetPacker::Shuffle(std::vector<ackhandler::Frame>& frames) {
  // PCG-XSH-RR 64/32.
  const auto next = [this]() -> uint32_t {
    // The output is taken from the old state, while the state itself moves on for the next call.
    const uint64_t old = randState_;
    randState_ = old * 6364136223846793005ULL + randInc_;
    const auto xorshifted = static_cast<uint32_t>(((old >> 18U) ^ old) >> 27U);
    // The top five bits give a rotation from 0 to 31.
    const auto rot = static_cast<uint32_t>(old >> 59U);
    // For a rotation of 0 the left shift would be 32, which is undefined for a 32-bit value; the
    // mask turns it into 0 and the result is the value itself.
    return (xorshifted >> rot) | (xorshifted << ((32U - rot) & 31U));
  };
  // Fisher-Yates with rejection sampling, so every order is equally likely.
  for (size_t i = frames.size() - 1; i > 0; --i) {
    const auto bound = static_cast<uint32_t>(i + 1);
    // Equals 2^32 modulo the bound. For a bound of 3 it is 1, so the value 0 is redrawn and the
    // remaining 2^32 - 1 values divide evenly by 3; for 2 or 4 it is 0 and nothing is redrawn.
    const uint32_t threshold = (0U - bound) % bound;
    uint32_t r = next();
    while (r < threshold) r = next();
    // The chosen index may be i itself, which leaves the frame in place; excluding that case would
    // make some orders impossible.
    std::swap(frames[i], frames[r % bound]);
  }
}

}  // namespace quic
