/*
 * Builds client packets byte by byte and takes a server's answers apart, so that a test can talk
 * to a server without a client connection. The builders return whole datagrams, which PlainPeer
 * sends over a real UDP socket. An answer from Receive goes to OpenServerInitial, and its payload
 * on to ConnectionCloseCode. Both parsers report bad input as an error result, whereas the
 * builders and the socket helper record failures as test expectations.
 */
#include "quic/testing/crafted_packets.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/random.h"
#include "quic/internal/handshake/initial_aead.h"
#include "quic/internal/wire/frame_reader.h"
#include "quic/internal/wire/header.h"
#include "quic/packet_unpacker.h"
#include "quic/testing/protect.h"

namespace quic::testing {
namespace {

constexpr protocol::PacketNumberLen kPNLen = 2;
constexpr uint8_t kPingFrame = 0x01;
constexpr uint8_t kConnectionCloseFrame = 0x1c;

}  // namespace

// The size must leave room for the header, the AEAD tag and the PING byte, because the subtraction
// below is unsigned.
base::Bytes ClientInitial(const protocol::ConnectionID& dest, const protocol::ConnectionID& src,
                          base::ByteSpan token, size_t size, protocol::Version version) {
  handshake::InitialAEAD aead =
      handshake::NewInitialAEAD(dest, protocol::Perspective::kClient, version);
  wire::ExtendedHeader hdr;
  hdr.Type = protocol::PacketType::kInitial;
  hdr.Version = version;
  hdr.DestConnectionID = dest;
  hdr.SrcConnectionID = src;
  hdr.Token.assign(token.begin(), token.end());
  hdr.PacketNumber = 0;
  hdr.PacketNumberLen = kPNLen;
  // Taken before Length is set, which works only while the encoded size of that field does not
  // depend on its value.
  const size_t hdr_len = static_cast<size_t>(hdr.GetLength(version));
  const size_t overhead = aead.sealer->Overhead();
  const size_t payload_len = size - hdr_len - overhead;
  // Length counts the packet number, payload and tag. For size 1200, a 28-byte header and a
  // 16-byte tag, the payload is 1156 and Length is 1174.
  hdr.Length = static_cast<protocol::ByteCount>(kPNLen + payload_len + overhead);
  base::Bytes packet;
  EXPECT_TRUE(hdr.Append(packet, version));
  packet.push_back(kPingFrame);
  packet.resize(hdr_len + payload_len, 0);  // PADDING
  // The packet number is the last header field, so it starts kPNLen bytes before the header's end.
  ProtectPacket(*aead.sealer, packet, hdr_len - kPNLen, hdr_len, 0);
  return packet;
}

base::Bytes UnknownVersionPacket(uint32_t version, base::ByteSpan dest, base::ByteSpan src,
                                 size_t size) {
  // Long header bit and fixed bit set.
  base::Bytes b{0xc0};
  base::AppendUint32(b, version);
  b.push_back(static_cast<uint8_t>(dest.size()));
  base::AppendBytes(b, dest);
  b.push_back(static_cast<uint8_t>(src.size()));
  base::AppendBytes(b, src);
  // The maximum keeps a small size from cutting the header: two 8-byte IDs give 23 bytes even if
  // 10 are asked for.
  b.resize(std::max(b.size(), size), 0);
  return b;
}

base::Bytes ZeroRTTPacket(const protocol::ConnectionID& dest, const protocol::ConnectionID& src,
                          size_t size) {
  wire::ExtendedHeader hdr;
  hdr.Type = protocol::PacketType::k0RTT;
  hdr.Version = protocol::kVersion1;
  hdr.DestConnectionID = dest;
  hdr.SrcConnectionID = src;
  hdr.PacketNumberLen = kPNLen;
  const size_t hdr_len = static_cast<size_t>(hdr.GetLength(protocol::kVersion1));
  // hdr_len already includes the packet number, which Length must count too: size 100 with a
  // 27-byte header gives 75.
  hdr.Length = static_cast<protocol::ByteCount>(size - hdr_len + kPNLen);
  base::Bytes packet;
  EXPECT_TRUE(hdr.Append(packet, protocol::kVersion1));
  packet.resize(size, 0xaa);
  return packet;
}

base::Bytes ShortHeaderPacket(const protocol::ConnectionID& dest, size_t size) {
  base::Bytes b{0x40};
  base::AppendBytes(b, dest.Span());
  // Computed before the resize, after which it would be 0. The size must be at least one byte more
  // than the ID.
  const size_t rest = size - b.size();
  b.resize(size);
  base::SecureRandom(std::span(b).last(rest));
  return b;
}

// Opens only the first packet of a coalesced datagram.
base::Result<OpenedInitial> OpenServerInitial(base::ByteSpan datagram,
                                              const protocol::ConnectionID& client_dest) {
  auto parsed = wire::ParsePacket(datagram);
  if (!parsed) return std::unexpected(parsed.error());
  // The client's opener reads what the server sealed.
  handshake::InitialAEAD aead =
      handshake::NewInitialAEAD(client_dest, protocol::Perspective::kClient, parsed->Hdr.Version);
  // Decryption works in place, so it needs a writable copy of the caller's bytes.
  base::Bytes packet(parsed->Packet.begin(), parsed->Packet.end());
  auto unpacked = unpackLongHeader(*aead.opener, parsed->Hdr, packet);
  if (!unpacked) return std::unexpected(unpacked.error());
  // Known only now, because header protection hides the packet number's length. These header bytes
  // are also the associated data that Open authenticates.
  const auto hdr_len = static_cast<size_t>(unpacked->hdr.ParsedLen());
  std::span<uint8_t> ciphertext = std::span(packet).subspan(hdr_len);
  auto plaintext = aead.opener->Open(ciphertext, ciphertext, unpacked->hdr.PacketNumber,
                                     std::span(packet).first(hdr_len));
  if (!plaintext) return std::unexpected(plaintext.error());
  return OpenedInitial{.hdr = unpacked->hdr,
                       .payload = base::Bytes(plaintext->begin(), plaintext->end()),
                       .pn_len = static_cast<size_t>(unpacked->hdr.PacketNumberLen)};
}

// Looks at the first frame only, so a leading PADDING or ACK is an error. The bytes 1c 41 28 yield
// 0x128, a two-byte varint.
base::Result<uint64_t> ConnectionCloseCode(base::ByteSpan payload) {
  wire::FrameReader r(payload);
  auto type = r.ReadVarInt();
  if (!type) return std::unexpected(type.error());
  if (*type != kConnectionCloseFrame) {
    return std::unexpected(base::Error("not a transport CONNECTION_CLOSE"));
  }
  return r.ReadVarInt();
}

PlainPeer::PlainPeer(const char* ip) {
  // Port 0 lets the system pick a free port, which Addr then reports.
  auto socket = UdpSocket::Listen(*base::Endpoint::FromIP(ip, 0));
  EXPECT_TRUE(socket) << socket.error();
  socket_ = *socket;
}

void PlainPeer::Send(base::ByteSpan b, const base::Endpoint& to) {
  auto n = socket_->WriteTo(b, to);
  EXPECT_TRUE(n) << n.error();
}

// Each call sets a new absolute deadline. Any read error, not just a timeout, gives nullopt.
std::optional<base::Bytes> PlainPeer::Receive(base::Duration wait) {
  EXPECT_TRUE(socket_->SetReadDeadline(base::RealClock().Now() + wait));
  // Larger than any UDP payload, so no datagram is cut short.
  base::Bytes buf(65536);
  base::Endpoint from{};
  auto n = socket_->ReadFrom(buf, from);
  if (!n) return std::nullopt;
  buf.resize(*n);
  return buf;
}

}  // namespace quic::testing
