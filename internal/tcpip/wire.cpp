/*
 * Turns received bytes into checked IPv4 packets with a TCP or UDP body, and builds such packets
 * for sending. ParsePacket works from the outside in: IP header, lengths, header checksum and
 * fragment bits come before anything in the transport is read. On the way out StartTcp lays down
 * headers and options, the payload goes in next, and FinishTcp comes last because its sum covers
 * them all; BuildTcp runs those steps in a row, and BuildUdp does the same work in one function.
 * Both directions rest on SumWords, and no state is kept between calls.
 */
#include "internal/tcpip/wire.h"

#include <arpa/inet.h>

#include <fmt/format.h>

namespace zerla::tcpip {
namespace {

constexpr uint8_t kOptEnd = 0;
constexpr uint8_t kOptNop = 1;
constexpr uint8_t kOptMss = 2;
constexpr uint8_t kOptWindowScale = 3;
constexpr uint8_t kOptTimestamps = 8;
constexpr uint16_t kDontFragment = 0x4000;
constexpr uint16_t kMoreFragments = 0x2000;
constexpr uint16_t kFragmentOffset = 0x1fff;
constexpr uint8_t kTtl = 64;

// Adds `data` to `sum` as big-endian 16-bit words, then folds the carries back in until 16 bits
// remain. An odd last byte counts as the high half of a word, so 01 02 03 adds 0x0102 + 0x0300 =
// 0x0402. The 64-bit sum keeps the carries until the fold: 0x1fffe becomes 0xffff.
uint32_t SumWords(base::ByteSpan data, uint64_t sum) {
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += (uint32_t{data[i]} << 8) | data[i + 1];
  if (i < data.size()) sum += uint32_t{data[i]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint32_t>(sum);
}

// The pseudo header is never laid out in memory: its 16-bit words are added up directly and folded
// by SumWords with no data. The result is meant as the `initial` of Checksum, and `length` is that
// of the transport header plus payload.
uint32_t PseudoHeaderSum(Ipv4 src, Ipv4 dst, uint8_t protocol, size_t length) {
  uint64_t sum = (src >> 16) + (src & 0xffff) + (dst >> 16) + (dst & 0xffff) + protocol + length;
  return SumWords({}, sum);
}

// Options of a TCP header; false when one runs past the header.
bool ParseTcpOptions(base::ByteSpan options, TcpSegment& seg) {
  size_t i = 0;
  while (i < options.size()) {
    uint8_t kind = options[i];
    if (kind == kOptEnd) break;
    if (kind == kOptNop) {
      ++i;
      continue;
    }
    // Kinds other than the two single-byte ones above carry a length byte, which must itself lie
    // inside the options.
    if (i + 1 >= options.size()) return false;
    uint8_t len = options[i + 1];
    // The length counts the kind and length bytes too, so less than 2 is impossible; a length of 0
    // would also leave `i` in place and loop forever.
    if (len < 2 || i + len > options.size()) return false;
    // A known kind with an unexpected length is stepped over like an unknown one, not refused. If
    // an option is repeated, the last one wins.
    if (kind == kOptMss && len == 4) seg.mss = base::LoadUint16(options.subspan(i + 2));
    if (kind == kOptWindowScale && len == 3) seg.window_scale = options[i + 2];
    if (kind == kOptTimestamps && len == 10) {
      seg.timestamps = TcpFields::Timestamps{.value = base::LoadUint32(options.subspan(i + 2)),
                                             .echo = base::LoadUint32(options.subspan(i + 6))};
    }
    i += len;
  }
  return true;
}

// Fills the first 20 bytes of `p`. `total` counts this header and all that follows it, and has to
// fit the 16-bit length field.
void PutIpv4Header(std::span<uint8_t> p, Ipv4 src, Ipv4 dst, uint8_t protocol, size_t total,
                   uint16_t ip_id) {
  // Version 4 in the high half, and a header length of 5 words of 4 bytes, so 20 bytes, in the low
  // half.
  p[0] = 0x45;
  p[1] = 0;
  base::StoreUint16(p.subspan(2), static_cast<uint16_t>(total));
  base::StoreUint16(p.subspan(4), ip_id);
  base::StoreUint16(p.subspan(6), kDontFragment);
  p[8] = kTtl;
  p[9] = protocol;
  // The checksum field lies inside the range it covers, so it must be zero while the sum is taken
  // and is filled in after every other field.
  base::StoreUint16(p.subspan(10), 0);
  base::StoreUint32(p.subspan(12), src);
  base::StoreUint32(p.subspan(16), dst);
  base::StoreUint16(p.subspan(10), Checksum(p.first(kIpv4HeaderSize)));
}

// Must agree byte for byte with what StartTcp writes, padding included: window scale is 3 bytes
// plus one NOP, timestamps 10 plus two. Each part is a multiple of 4, as the data offset counts
// 4-byte words. All three options together take 20 bytes.
size_t TcpOptionsSize(const TcpHeader& h) {
  return (h.mss ? 4 : 0) + (h.window_scale ? 4 : 0) + (h.timestamps ? kTimestampsOptionSize : 0);
}

}  // namespace

std::optional<Ipv4> ParseIpv4(std::string_view text) {
  // inet_pton needs a terminating zero, which a string_view does not promise.
  std::string s(text);
  in_addr addr{};
  if (::inet_pton(AF_INET, s.c_str(), &addr) != 1) return std::nullopt;
  return ntohl(addr.s_addr);
}

std::string FormatIpv4(Ipv4 ip) {
  return fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
}

std::string_view MalformedName(Malformed m) {
  switch (m) {
    case Malformed::kShortIp:
      return "short IPv4 packet";
    case Malformed::kNotIpv4:
      return "not IPv4";
    case Malformed::kIpOptions:
      return "IPv4 options";
    case Malformed::kIpChecksum:
      return "bad IPv4 checksum";
    case Malformed::kFragment:
      return "fragment";
    case Malformed::kShortTransport:
      return "short transport header";
    case Malformed::kTransportChecksum:
      return "bad transport checksum";
    case Malformed::kTcpOptions:
      return "bad TCP options";
    case Malformed::kProtocol:
      return "unsupported protocol";
  }
  // Reached only by a value outside the enumerators. With no default label, compilers can warn
  // about an enumerator that lacks a case.
  return "malformed";
}

// Over data that already holds its correct checksum the folded sum is 0xffff and the result 0,
// which is how ParsePacket verifies.
uint16_t Checksum(base::ByteSpan data, uint32_t initial) {
  return static_cast<uint16_t>(~SumWords(data, initial) & 0xffff);
}

std::expected<Packet, Malformed> ParsePacket(base::ByteSpan bytes) {
  if (bytes.size() < kIpv4HeaderSize) return std::unexpected(Malformed::kShortIp);
  if ((bytes[0] >> 4) != 4) return std::unexpected(Malformed::kNotIpv4);
  // The low half of the first byte counts 4-byte words: 5 means 20 bytes, 15 means 60.
  size_t header_len = size_t{bytes[0] & 0x0fu} * 4;
  if (header_len < kIpv4HeaderSize) return std::unexpected(Malformed::kShortIp);
  if (header_len > kIpv4HeaderSize) {
    return std::unexpected(header_len > bytes.size() ? Malformed::kShortIp : Malformed::kIpOptions);
  }
  size_t total = base::LoadUint16(bytes.subspan(2));
  // Both bounds are needed before `body` is cut: a total below the header length would wrap the
  // subtraction, and one above the input would run past its end.
  if (total < header_len || total > bytes.size()) return std::unexpected(Malformed::kShortIp);
  if (Checksum(bytes.first(header_len)) != 0) return std::unexpected(Malformed::kIpChecksum);
  uint16_t frag = base::LoadUint16(bytes.subspan(6));
  // The more-fragments bit marks each fragment but the last, and a nonzero offset each but the
  // first, so together they catch them all. The don't-fragment bit passes.
  if ((frag & kMoreFragments) != 0 || (frag & kFragmentOffset) != 0) {
    return std::unexpected(Malformed::kFragment);
  }
  Packet packet;
  packet.protocol = bytes[9];
  packet.src = base::LoadUint32(bytes.subspan(12));
  packet.dst = base::LoadUint32(bytes.subspan(16));
  // Bytes past the total length are link padding, not ours to read.
  base::ByteSpan body = bytes.subspan(header_len, total - header_len);
  uint32_t pseudo = PseudoHeaderSum(packet.src, packet.dst, packet.protocol, body.size());
  if (packet.protocol == kProtoTcp) {
    if (body.size() < kTcpHeaderSize) return std::unexpected(Malformed::kShortTransport);
    size_t data_offset = static_cast<size_t>(body[12] >> 4) * 4;
    // At least 20 keeps the options length below from wrapping; at most the body size keeps
    // options and payload inside it.
    if (data_offset < kTcpHeaderSize || data_offset > body.size()) {
      return std::unexpected(Malformed::kShortTransport);
    }
    if (Checksum(body, pseudo) != 0) return std::unexpected(Malformed::kTransportChecksum);
    TcpSegment seg;
    seg.src_port = base::LoadUint16(body);
    seg.dst_port = base::LoadUint16(body.subspan(2));
    seg.seq = base::LoadUint32(body.subspan(4));
    seg.ack = base::LoadUint32(body.subspan(8));
    // Keeps the low six flag bits and drops the top two of the byte.
    seg.flags = body[13] & 0x3f;
    seg.window = base::LoadUint16(body.subspan(14));
    if (!ParseTcpOptions(body.subspan(kTcpHeaderSize, data_offset - kTcpHeaderSize), seg)) {
      return std::unexpected(Malformed::kTcpOptions);
    }
    seg.payload = body.subspan(data_offset);
    packet.tcp = seg;
    return packet;
  }
  if (packet.protocol == kProtoUdp) {
    if (body.size() < kUdpHeaderSize) return std::unexpected(Malformed::kShortTransport);
    // UDP has a length of its own, which may be less than the IP body. The body is cut to it, so
    // the checksum and the payload leave out the surplus.
    size_t udp_len = base::LoadUint16(body.subspan(4));
    if (udp_len < kUdpHeaderSize || udp_len > body.size()) {
      return std::unexpected(Malformed::kShortTransport);
    }
    body = body.first(udp_len);
    // A zero checksum means the sender computed none, which IPv4 allows.
    if (base::LoadUint16(body.subspan(6)) != 0 &&
        Checksum(body, PseudoHeaderSum(packet.src, packet.dst, kProtoUdp, udp_len)) != 0) {
      return std::unexpected(Malformed::kTransportChecksum);
    }
    packet.udp = UdpDatagram{.src_port = base::LoadUint16(body),
                             .dst_port = base::LoadUint16(body.subspan(2)),
                             .payload = body.subspan(kUdpHeaderSize)};
    return packet;
  }
  return std::unexpected(Malformed::kProtocol);
}

base::Bytes StartTcp(const TcpHeader& h, size_t payload_size, uint16_t ip_id) {
  size_t tcp_len = kTcpHeaderSize + TcpOptionsSize(h);
  base::Bytes packet(kIpv4HeaderSize + tcp_len + payload_size);
  std::span<uint8_t> p(packet);
  PutIpv4Header(p, h.src, h.dst, kProtoTcp, packet.size(), ip_id);
  std::span<uint8_t> t = p.subspan(kIpv4HeaderSize);
  base::StoreUint16(t, h.src_port);
  base::StoreUint16(t.subspan(2), h.dst_port);
  base::StoreUint32(t.subspan(4), h.seq);
  base::StoreUint32(t.subspan(8), h.ack);
  // The header length in 4-byte words goes in the high half: 32 bytes give 8, stored as 0x80.
  t[12] = static_cast<uint8_t>((tcp_len / 4) << 4);
  t[13] = h.flags;
  base::StoreUint16(t.subspan(14), h.window);
  size_t o = kTcpHeaderSize;
  if (h.mss) {
    t[o] = kOptMss;
    t[o + 1] = 4;
    base::StoreUint16(t.subspan(o + 2), *h.mss);
    o += 4;
  }
  if (h.window_scale) {
    // A NOP in front rounds the 3-byte option up to 4.
    t[o] = kOptNop;
    t[o + 1] = kOptWindowScale;
    t[o + 2] = 3;
    t[o + 3] = *h.window_scale;
    o += 4;
  }
  if (h.timestamps) {
    // Two NOPs round the 10-byte option up to 12 and put both 32-bit values on 4-byte boundaries.
    t[o] = kOptNop;
    t[o + 1] = kOptNop;
    t[o + 2] = kOptTimestamps;
    t[o + 3] = 10;
    base::StoreUint32(t.subspan(o + 4), h.timestamps->value);
    base::StoreUint32(t.subspan(o + 8), h.timestamps->echo);
  }
  return packet;
}

// Finds the payload from the data offset already in the packet, so it works only after StartTcp
// has written the header, and assumes a 20-byte IP header.
std::span<uint8_t> TcpPayloadOf(base::Bytes& packet) {
  size_t data_offset = static_cast<size_t>(packet[kIpv4HeaderSize + 12] >> 4) * 4;
  return std::span<uint8_t>(packet).subspan(kIpv4HeaderSize + data_offset);
}

void FinishTcp(base::Bytes& packet) {
  std::span<uint8_t> t = std::span<uint8_t>(packet).subspan(kIpv4HeaderSize);
  // Zeroed first, so that a second call after a payload change still gives the right sum.
  base::StoreUint16(t.subspan(16), 0);
  uint32_t pseudo =
      PseudoHeaderSum(base::LoadUint32(std::span(packet).subspan(12)),
                      base::LoadUint32(std::span(packet).subspan(16)), kProtoTcp, t.size());
  base::StoreUint16(t.subspan(16), Checksum(t, pseudo));
}

base::Bytes BuildTcp(const TcpHeader& header, base::ByteSpan payload, uint16_t ip_id) {
  base::Bytes packet = StartTcp(header, payload.size(), ip_id);
  std::ranges::copy(payload, TcpPayloadOf(packet).begin());
  FinishTcp(packet);
  return packet;
}

base::Bytes BuildUdp(Ipv4 src, uint16_t src_port, Ipv4 dst, uint16_t dst_port,
                     base::ByteSpan payload, uint16_t ip_id) {
  size_t udp_len = kUdpHeaderSize + payload.size();
  base::Bytes packet(kIpv4HeaderSize + udp_len);
  std::span<uint8_t> p(packet);
  PutIpv4Header(p, src, dst, kProtoUdp, packet.size(), ip_id);
  std::span<uint8_t> u = p.subspan(kIpv4HeaderSize);
  base::StoreUint16(u, src_port);
  base::StoreUint16(u.subspan(2), dst_port);
  base::StoreUint16(u.subspan(4), static_cast<uint16_t>(udp_len));
  std::ranges::copy(payload, u.subspan(kUdpHeaderSize).begin());
  // The sum relies on the checksum field still being zero at this point.
  uint16_t sum = Checksum(u, PseudoHeaderSum(src, dst, kProtoUdp, udp_len));
  // A computed 0 is sent as 0xffff, since 0 on the wire means no checksum. Both stand for zero in
  // one's complement, so the receiver's check still comes out right.
  base::StoreUint16(u.subspan(6), sum == 0 ? 0xffff : sum);
  return packet;
}

}  // namespace zerla::tcpip
