/*
 * Runs a packet packer on frames queued by the test and reads its output back with the other
 * side's keys. A test fills frames_ and acks_, packs through packer_, and passes the resulting
 * bytes to Read, which returns the level, size, frames and padding of each packet it could open.
 * The fakes decide packet numbers and what is due, so the packer's choices can be checked exactly.
 * Failures to unprotect a packet or parse a frame end Read early and are added to errors.
 */
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/testing/hex.h"
#include "quic/app_data_payload.h"
#include "quic/crypto_stream.h"
#include "quic/framer.h"
#include "quic/internal/wire/frame_parser.h"
#include "quic/internal/wire/stream_frame.h"
#include "quic/packet_packer.h"
#include "quic/packet_unpacker.h"
#include "quic/retransmission_queue.h"
#include "quic/testing/fake_crypto_setup.h"

namespace quic::testing {

// Packet numbers counting up from 0 per space, with a settable encoded length.
class FakePacketNumbers final : public packetNumberManager {
 public:
  // Numbers are kept by encryption level. A level that has popped nothing yet peeks as 0, and
  // peeking adds no entry.
  std::pair<protocol::PacketNumber, protocol::PacketNumberLen> PeekPacketNumber(
      protocol::EncryptionLevel level) const override {
    auto it = next_.find(level);
    return {it == next_.end() ? 0 : it->second, pn_len};
  }
  protocol::PacketNumber PopPacketNumber(protocol::EncryptionLevel level) override {
    // The skew goes into the returned number but not into the counter: with pop_skew at 1, a first
    // peek of 0 is followed by a pop of 1, and the next peek gives 1.
    return next_[level]++ + pop_skew;
  }
  protocol::PacketNumberLen pn_len = 2;
  protocol::PacketNumber pop_skew = 0;  // non-zero breaks the peek/pop agreement

 private:
  std::map<protocol::EncryptionLevel, protocol::PacketNumber> next_;
};

// An ACK that is due per space, handed out once.
class FakeAckSource final : public ackhandler::ReceivedPacketHandler {
 public:
  void DropPackets(protocol::EncryptionLevel) override {}
  wire::AckFrame* GetAckFrame(protocol::EncryptionLevel level, base::Time, bool) override {
    auto it = due_.find(level);
    if (it == due_.end()) return nullptr;
    // The caller gets a raw pointer, so the frame moves to a map that outlasts the erase below. It
    // stays valid until another ACK is handed out for the same level, which overwrites it.
    handed_out_[level] = it->second;
    due_.erase(it);
    return &handed_out_[level];
  }
  std::optional<base::Time> GetAlarmTimeout() const override { return std::nullopt; }
  bool IsPotentiallyDuplicate(protocol::PacketNumber, protocol::EncryptionLevel) const override {
    return false;
  }
  base::Result<void> ReceivedPacket(protocol::PacketNumber, protocol::ECN,
                                    protocol::EncryptionLevel, base::Time, bool) override {
    return {};
  }
  // Makes one range from 0 to `largest`, so 5 acknowledges packets 0 to 5. Calling it again before
  // the ACK is fetched replaces the earlier one.
  void Due(protocol::EncryptionLevel level, protocol::PacketNumber largest) {
    wire::AckFrame ack;
    ack.AckRanges.push_back({.Smallest = 0, .Largest = largest});
    due_[level] = ack;
  }

 private:
  std::map<protocol::EncryptionLevel, wire::AckFrame> due_;
  std::map<protocol::EncryptionLevel, wire::AckFrame> handed_out_;
};

// Control frames, then STREAM frames, queued by the test, all handed out at the next chance.
class FakeFrameSource final : public frameSource {
 public:
  // Takes frames from the front while they fit and stops at the first that does not, keeping the
  // queue order. With max_len 100 and control frames of 60, 50 and 10, just the 60 goes out, and
  // the 10 waits behind the 50; STREAM frames may still use the remaining 40.
  protocol::ByteCount Append(std::vector<ackhandler::Frame>& frames,
                             std::vector<ackhandler::StreamFrame>& stream_frames,
                             protocol::ByteCount max_len, base::Time,
                             protocol::Version v) override {
    protocol::ByteCount len = 0;
    while (!queued.empty() && len + queued.front()->Length(v) <= max_len) {
      // Measured before the move below, which leaves a null pointer at the front of the queue.
      len += queued.front()->Length(v);
      frames.push_back({.frame = std::move(queued.front())});
      queued.erase(queued.begin());
    }
    while (!queued_streams.empty() && len + queued_streams.front()->Length(v) <= max_len) {
      len += queued_streams.front()->Length(v);
      stream_frames.push_back({.frame = std::move(queued_streams.front())});
      queued_streams.erase(queued_streams.begin());
    }
    return len;
  }
  bool HasData() override { return !queued.empty() || !queued_streams.empty(); }
  std::vector<std::unique_ptr<wire::Frame>> queued;
  std::vector<std::unique_ptr<wire::StreamFrame>> queued_streams;
};

// Serves as the packer's destination ID, as the input for the key pair and, by its length, as the
// unpacker's guide to short headers, which do not state the length of their connection ID. These
// uses must agree or Read cannot open the packets.
inline const protocol::ConnectionID kRFCDestConnID =
    protocol::ParseConnectionID(base::testing::FromHex("8394c8f03e515708"));

// One side's packer over real keys, with the other side's unpacker to read what it wrote.
class PackerFixture {
 public:
  explicit PackerFixture(protocol::Perspective perspective)
      : perspective_(perspective),
        own_setup_(perspective == protocol::Perspective::kClient ? *pair_.client : *pair_.server),
        peer_setup_(perspective == protocol::Perspective::kClient ? *pair_.server : *pair_.client),
        composer_(
            perspective, acks_, frames_, nullptr, retransmissions_,
            [] { return protocol::ByteCount{1200}; }, utils::Logger()),
        packer_(
            kSrcConnID, [] { return kRFCDestConnID; }, initial_stream_, handshake_stream_, pns_,
            retransmissions_, own_setup_, composer_, acks_, perspective),
        unpacker_(peer_setup_, kRFCDestConnID.Len()) {}

  // A frame of a decrypted packet, with the level it came in.
  struct Packet {
    protocol::EncryptionLevel level;
    size_t size;
    std::vector<std::string> frames{};  // String() of each frame; PADDING skipped
    size_t padding = 0;
    std::vector<base::Bytes> stream_data{};  // of each STREAM frame, in order
  };
  // Unprotects every packet of a datagram with the peer's keys.
  std::vector<Packet> Read(std::span<uint8_t> datagram) {
    std::vector<Packet> out;
    auto parser = wire::NewFrameParser(true);
    while (!datagram.empty()) {
      Packet p{};
      std::span<uint8_t> plaintext;
      // A long header carries its packet's length, so further packets may follow in the datagram.
      // A short header carries none, so its packet takes all the remaining bytes and must come
      // last.
      if (wire::IsLongHeaderPacket(datagram[0])) {
        auto parsed = wire::ParsePacket(datagram);
        if (!parsed) return out;
        std::span<uint8_t> packet = datagram.first(parsed->Packet.size());
        auto r = unpacker_.UnpackLongHeader(parsed->Hdr, packet);
        if (!r) {
          errors.push_back(r.error().Message());
          return out;
        }
        p = {.level = r->encryptionLevel, .size = packet.size()};
        plaintext = r->data;
        datagram = datagram.subspan(packet.size());
      } else {
        auto r = unpacker_.UnpackShortHeader(base::Time(), datagram);
        if (!r) {
          errors.push_back(r.error().Message());
          return out;
        }
        p = {.level = protocol::EncryptionLevel::k1RTT, .size = datagram.size()};
        plaintext = r->data;
        datagram = {};
      }
      // Saved here because the loop below shrinks plaintext down to nothing.
      const size_t len = plaintext.size();
      size_t frame_bytes = 0;
      while (!plaintext.empty()) {
        auto f = parser->ParseNext(plaintext, p.level, protocol::kVersion1);
        if (!f) {
          errors.push_back(f.error().Message());
          return out;
        }
        // A result without a frame still reports consumed bytes, so the loop moves on past them.
        if (f->frame) {
          if (auto* s = std::get_if<std::unique_ptr<wire::StreamFrame>>(&*f->frame)) {
            p.stream_data.push_back((*s)->Data);
          }
          p.frames.push_back(wire::AsFrame(*f->frame).String());
          frame_bytes += static_cast<size_t>(wire::AsFrame(*f->frame).Length(protocol::kVersion1));
        }
        plaintext = plaintext.subspan(f->consumed);
      }
      // Whatever the frames' own lengths do not account for: 1100 bytes of plaintext with frames
      // of 300 leave 800. A frame encoded longer than its Length() would add the difference here.
      p.padding = len - frame_bytes;
      out.push_back(std::move(p));
    }
    return out;
  }

  static inline const protocol::ConnectionID kSrcConnID =
      protocol::ParseConnectionID(base::testing::FromHex("0102030405060708"));

  protocol::Perspective perspective_;
  // Must stay declared before the two setup references, whose initialisers dereference its
  // pointers, since members are initialised in order of declaration. The fakes below likewise come
  // before the composer and packer that refer to them.
  CryptoPair pair_ = MakeCryptoPair(kRFCDestConnID);
  FakeCryptoSetup& own_setup_;
  FakeCryptoSetup& peer_setup_;
  FakePacketNumbers pns_;
  FakeAckSource acks_;
  FakeFrameSource frames_;
  retransmissionQueue retransmissions_;
  cryptoStream initial_stream_, handshake_stream_;
  appDataComposer composer_;
  packetPacker packer_;
  packetUnpacker unpacker_;
  // Grows over successive Read calls and is not cleared by them.
  std::vector<std::string> errors;
};

}  // namespace quic::testing
