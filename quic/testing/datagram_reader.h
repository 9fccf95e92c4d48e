#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quic/internal/handshake/crypto_setup.h"
#include "quic/internal/wire/connection_close_frame.h"
#include "quic/internal/wire/frame_parser.h"
#include "quic/internal/wire/header.h"
#include "quic/packet_unpacker.h"

namespace quic::testing {

// Reads what a connection wrote, with the keys of its peer: every packet of a datagram, its
// level and frames. Stops at the first packet it cannot read and notes why in `errors`.
class DatagramReader {
 public:
  struct Packet {
    protocol::EncryptionLevel level;
    size_t size;
    std::vector<std::string> frames;  // String() of each frame; PADDING skipped
    std::optional<wire::ConnectionCloseFrame> close;
  };

  // `peer_keys` outlives the reader; `conn_id_len` is the length of the IDs packets are sent to.
  DatagramReader(handshake::CryptoSetup& peer_keys, int conn_id_len)
      : unpacker_(peer_keys, conn_id_len) {}

  std::vector<Packet> Read(std::span<const uint8_t> bytes) {
    base::Bytes copy(bytes.begin(), bytes.end());
    std::span<uint8_t> datagram(copy);
    std::vector<Packet> out;
    while (!datagram.empty()) {
      Packet p{};
      std::span<uint8_t> plaintext;
      if (wire::IsLongHeaderPacket(datagram[0])) {
        auto parsed = wire::ParsePacket(datagram);
        if (!parsed) return Fail(out, parsed.error());
        std::span<uint8_t> packet = datagram.first(parsed->Packet.size());
        auto r = unpacker_.UnpackLongHeader(parsed->Hdr, packet);
        if (!r) return Fail(out, r.error());
        p.level = r->encryptionLevel;
        p.size = packet.size();
        plaintext = r->data;
        datagram = datagram.subspan(packet.size());
      } else {
        auto r = unpacker_.UnpackShortHeader(base::Time(), datagram);
        if (!r) return Fail(out, r.error());
        p.level = protocol::EncryptionLevel::k1RTT;
        p.size = datagram.size();
        plaintext = r->data;
        datagram = {};
      }
      while (!plaintext.empty()) {
        auto f = parser_->ParseNext(plaintext, p.level, protocol::kVersion1);
        if (!f) return Fail(out, f.error());
        if (f->frame) {
          p.frames.push_back(wire::AsFrame(*f->frame).String());
          if (auto* close = std::get_if<wire::ConnectionCloseFrame>(&*f->frame)) p.close = *close;
        }
        plaintext = plaintext.subspan(f->consumed);
      }
      out.push_back(std::move(p));
    }
    return out;
  }

  std::vector<std::string> errors;

 private:
  std::vector<Packet> Fail(std::vector<Packet>& out, const base::Error& err) {
    errors.push_back(err.Message());
    return std::move(out);
  }

  packetUnpacker unpacker_;
  std::unique_ptr<wire::FrameParser> parser_ = wire::NewFrameParser(true);
};

}  // namespace quic::testing
