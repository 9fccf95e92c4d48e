#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "quic/app_data_payload.h"
#include "quic/crypto_stream.h"
#include "quic/internal/ackhandler/frame.h"
#include "quic/internal/ackhandler/received_packet_handler.h"
#include "quic/internal/handshake/crypto_setup.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/packet_number.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/wire/ack_frame.h"
#include "quic/internal/wire/connection_close_frame.h"
#include "quic/internal/wire/extended_header.h"
#include "quic/packet_buffer.h"
#include "quic/retransmission_queue.h"

namespace quic {

// The size of a path probe: the minimum datagram size a path must carry.
inline constexpr protocol::ByteCount kPathProbePacketSize = 1200;

// A 1-RTT payload would have been empty. Matched with err.Is(ErrNothingToPack()).
[[nodiscard]] const base::Error& ErrNothingToPack();

// Hands out the packet numbers of each space; the connection's sent-packet handler.
class packetNumberManager {
 public:
  virtual ~packetNumberManager() = default;
  [[nodiscard]] virtual std::pair<protocol::PacketNumber, protocol::PacketNumberLen>
  PeekPacketNumber(protocol::EncryptionLevel level) const = 0;
  [[nodiscard]] virtual protocol::PacketNumber PopPacketNumber(protocol::EncryptionLevel level) = 0;
};

// An Initial, Handshake or 0-RTT packet written into a datagram. `ack` is owned by the
// received-packet handler.
struct longHeaderPacket {
  wire::ExtendedHeader header;
  wire::AckFrame* ack = nullptr;
  std::vector<ackhandler::Frame> frames;
  std::vector<ackhandler::StreamFrame> streamFrames;  // only 0-RTT packets carry any
  protocol::ByteCount length = 0;                     // of the protected packet

  [[nodiscard]] protocol::EncryptionLevel EncryptionLevel() const;
  [[nodiscard]] bool IsAckEliciting() const;
};

// A 1-RTT packet written into a datagram.
struct shortHeaderPacket {
  protocol::PacketNumber PacketNumber = 0;
  std::vector<ackhandler::Frame> Frames;
  std::vector<ackhandler::StreamFrame> StreamFrames;
  wire::AckFrame* Ack = nullptr;
  protocol::ByteCount Length = 0;  // of the protected packet
  bool IsPathMTUProbePacket = false;
  bool IsPathProbePacket = false;
  protocol::ConnectionID DestConnID;
  protocol::PacketNumberLen PacketNumberLen = 0;
  protocol::KeyPhaseBit KeyPhase = protocol::KeyPhaseBit::kUndefined;

  [[nodiscard]] bool IsAckEliciting() const;
};

// One datagram: the caller hands `buffer` on to be sent.
struct coalescedPacket {
  packetBuffer buffer;
  std::vector<longHeaderPacket> longHdrPackets;  // in the order written
  std::optional<shortHeaderPacket> shortHdrPacket;

  [[nodiscard]] bool IsOnlyShortHeaderPacket() const {
    return longHdrPackets.empty() && shortHdrPacket.has_value();
  }
};

// A single 1-RTT packet in a buffer of its own, which the caller hands on to be sent.
struct packedShortHeaderPacket {
  shortHeaderPacket packet;
  packetBuffer buffer;
};

// Turns what a connection has to send into protected packets, written into pooled buffers:
// which spaces share a datagram, how large each packet may be, Initial padding, and the
// frames, sealing and header protection of each packet. On every error the buffer it took goes
// back to the pool; the packet numbers it only peeked stay unused. The three "BUG" errors are
// broken invariants of the packer itself and close the connection like any other error.
// Threading: the connection's run loop only. Everything passed in outlives the packer.
class packetPacker {
 public:
  packetPacker(protocol::ConnectionID src_conn_id,
               std::function<protocol::ConnectionID()> get_dest_conn_id,
               cryptoStream& initial_stream, cryptoStream& handshake_stream,
               packetNumberManager& pn_manager, retransmissionQueue& retransmission_queue,
               handshake::CryptoSetup& crypto_setup, appDataComposer& app_data,
               ackhandler::ReceivedPacketHandler& acks, protocol::Perspective perspective);

  // Until the handshake is confirmed: Initial, Handshake and 1-RTT (or a client's 0-RTT)
  // packets in one datagram of at most `max_size` bytes; none when there is nothing to send.
  [[nodiscard]] base::Result<std::optional<coalescedPacket>> PackCoalescedPacket(
      bool only_ack, protocol::ByteCount max_size, base::Time now, protocol::Version v);
  // After it: one more 1-RTT packet of at most `max_size` bytes behind what `buffer` holds.
  // ErrNothingToPack() when there is nothing to send.
  [[nodiscard]] base::Result<shortHeaderPacket> AppendPacket(packetBuffer& buffer,
                                                             protocol::ByteCount max_size,
                                                             base::Time now, protocol::Version v);
  // Hands a packed packet's frame lists back once it was sent and recorded: the steady path of
  // AppendPacket then allocates nothing.
  void recycle(shortHeaderPacket& p) { appData_.recycle(p.StreamFrames, p.Frames); }
  // A 1-RTT packet with just a due ACK; ErrNothingToPack() when none is due.
  [[nodiscard]] base::Result<packedShortHeaderPacket> PackAckOnlyPacket(
      protocol::ByteCount max_size, base::Time now, protocol::Version v);
  // A probe of `level` (Initial, Handshake or 1-RTT); none when nothing waits, in which case
  // the caller queues a PING and asks again.
  [[nodiscard]] base::Result<std::optional<coalescedPacket>> MaybePackPTOProbePacket(
      protocol::EncryptionLevel level, protocol::ByteCount max_size, base::Time now,
      protocol::Version v);
  // Exactly `size` bytes, which may exceed the current maximum packet size.
  [[nodiscard]] base::Result<packedShortHeaderPacket> PackMTUProbePacket(ackhandler::Frame ping,
                                                                         protocol::ByteCount size,
                                                                         protocol::Version v);
  // A PATH_CHALLENGE or PATH_RESPONSE to `dest_conn_id` in exactly kPathProbePacketSize bytes.
  [[nodiscard]] base::Result<packedShortHeaderPacket> PackPathProbePacket(
      const protocol::ConnectionID& dest_conn_id, ackhandler::Frame frame, protocol::Version v);
  // CONNECTION_CLOSE at every level that has keys. A crypto error carries no reason phrase.
  [[nodiscard]] base::Result<coalescedPacket> PackConnectionClose(const qerr::TransportError& err,
                                                                  protocol::ByteCount max_size,
                                                                  protocol::Version v);
  // In Initial and Handshake packets it goes out as APPLICATION_ERROR without reason, since the
  // application's code and reason must stay hidden from anyone watching the handshake.
  [[nodiscard]] base::Result<coalescedPacket> PackApplicationClose(
      const qerr::ApplicationError& err, protocol::ByteCount max_size, protocol::Version v);
  // The address-validation token of every later Initial packet.
  void SetToken(base::ByteSpan token) { token_.assign(token.begin(), token.end()); }

 private:
  struct longHeaderPayload {
    wire::ExtendedHeader header;
    payload content;
  };
  struct shortHeaderTarget {
    protocol::ConnectionID dest_conn_id;
    protocol::PacketNumber pn = 0;
    protocol::PacketNumberLen pn_len = 0;
    protocol::KeyPhaseBit key_phase = protocol::KeyPhaseBit::kUndefined;
  };

  [[nodiscard]] wire::ExtendedHeader LongHeader(protocol::EncryptionLevel level,
                                                protocol::Version v) const;
  [[nodiscard]] shortHeaderTarget ShortHeaderTarget(handshake::ShortHeaderSealer& sealer,
                                                    protocol::ConnectionID dest_conn_id) const;
  [[nodiscard]] std::optional<longHeaderPayload> MaybeGetCryptoPayload(
      protocol::ByteCount max_len, protocol::EncryptionLevel level, base::Time now, bool only_ack,
      bool ack_allowed, protocol::Version v);
  [[nodiscard]] protocol::ByteCount InitialPadding(const payload& p, protocol::ByteCount size,
                                                   protocol::ByteCount max_size) const;
  [[nodiscard]] base::Result<coalescedPacket> PackClose(wire::ConnectionCloseFrame frame,
                                                        protocol::ByteCount max_size,
                                                        protocol::Version v);
  [[nodiscard]] base::Result<packedShortHeaderPacket> PackPaddedProbe(
      const shortHeaderTarget& target, ackhandler::Frame frame, protocol::ByteCount size,
      handshake::ShortHeaderSealer& sealer, bool mtu_probe, protocol::Version v);

  [[nodiscard]] base::Result<longHeaderPacket> AppendLongHeaderPacket(
      packetBuffer& buffer, longHeaderPayload p, protocol::ByteCount extra_padding,
      protocol::EncryptionLevel level, handshake::LongHeaderSealer& sealer, protocol::Version v);
  [[nodiscard]] base::Result<shortHeaderPacket> AppendShortHeaderPacket(
      packetBuffer& buffer, const shortHeaderTarget& target, payload p,
      protocol::ByteCount extra_padding, protocol::ByteCount max_size,
      handshake::ShortHeaderSealer& sealer, bool mtu_probe, protocol::Version v);
  [[nodiscard]] base::Result<void> AppendPayload(payload& p, protocol::ByteCount padding,
                                                 protocol::Version v);
  // Seals the packet staged in scratch_, with the STREAM data of stagedData_ in its places, into
  // the free space of `buffer`.
  template <typename Sealer>
  [[nodiscard]] base::Result<protocol::ByteCount> SealInto(packetBuffer& buffer, size_t hdr_len,
                                                           size_t pn_len, protocol::PacketNumber pn,
                                                           Sealer& sealer);
  [[nodiscard]] base::Result<void> CheckPoppedPacketNumber(protocol::EncryptionLevel level,
                                                           protocol::PacketNumber peeked);
  void Shuffle(std::vector<ackhandler::Frame>& frames);

  protocol::ConnectionID srcConnID_;
  std::function<protocol::ConnectionID()> getDestConnID_;
  protocol::Perspective perspective_;
  handshake::CryptoSetup& cryptoSetup_;
  cryptoStream& initialStream_;
  cryptoStream& handshakeStream_;
  base::Bytes token_;
  packetNumberManager& pnManager_;
  appDataComposer& appData_;
  ackhandler::ReceivedPacketHandler& acks_;
  retransmissionQueue& retransmissionQueue_;
  // PCG-XSH-RR state: only the order of frames depends on it.
  uint64_t randState_;
  uint64_t randInc_;
  // Header and plaintext of the packet being written, except the data of its STREAM frames;
  // sealing writes it into the pooled buffer. Its capacity is kept, so packing allocates nothing.
  base::Bytes scratch_;
  // The STREAM data of the packet being written, each piece with the length scratch_ had when it
  // was staged: sealed from the frames' own buffers, it is copied once, into the packet, and the
  // frames keep it for a retransmission.
  struct stagedData {
    size_t at;
    base::ByteSpan data;
  };
  std::vector<stagedData> stagedData_;
  size_t stagedBytes_ = 0;
  // The pieces of the plaintext as the sealer gathers them.
  std::vector<base::ByteSpan> sealParts_;
};

}  // namespace quic
