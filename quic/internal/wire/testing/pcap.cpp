/*
 * Builds a capture in memory: one file header, then a record header and a synthetic IPv4/UDP
 * packet for each datagram. The pcap headers go through the little-endian helpers here, while
 * IPv4UDP uses the base helpers for the packet's own headers.
 */
#include "quic/internal/wire/testing/pcap.h"

namespace quic::wire::testing {
namespace {

constexpr uint32_t kPcapMagic = 0xa1b2c3d4;
constexpr uint32_t kLinkTypeRaw = 101;
constexpr size_t kIPv4HeaderLen = 20;
constexpr size_t kUDPHeaderLen = 8;

// pcap's own headers are in the writer's byte order; little-endian here.
void AppendLE16(base::Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
// Low half first: 0xa1b2c3d4 is written as d4 c3 b2 a1.
void AppendLE32(base::Bytes& b, uint32_t v) {
  AppendLE16(b, static_cast<uint16_t>(v));
  AppendLE16(b, static_cast<uint16_t>(v >> 16));
}

// One's complement sum of 16-bit words. Folding loops because adding the carry can carry again:
// 0x1ffff becomes 0x10000, then 1.
uint16_t InternetChecksum(base::ByteSpan header) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < header.size(); i += 2) sum += base::LoadUint16(header.subspan(i, 2));
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

base::Bytes IPv4UDP(const base::Bytes& payload, uint16_t src_port, uint16_t dst_port) {
  const auto udp_len = static_cast<uint16_t>(kUDPHeaderLen + payload.size());
  base::Bytes p;
  p.push_back(0x45);  // version 4, 5 words of header
  p.push_back(0);
  base::AppendUint16(p, static_cast<uint16_t>(kIPv4HeaderLen + udp_len));
  base::AppendUint32(p, 0);  // identification, flags, fragment offset
  p.push_back(64);           // TTL
  p.push_back(17);           // UDP
  base::AppendUint16(p, 0);  // checksum, filled in below
  base::AppendBytes(p, base::Bytes{127, 0, 0, 1});
  base::AppendBytes(p, base::Bytes{127, 0, 0, 2});
  // At this point p holds just the 20 header bytes and its checksum field is zero, as the sum
  // requires. Appending the ports earlier would draw them into the sum.
  base::StoreUint16(std::span(p).subspan(10, 2), InternetChecksum(p));
  base::AppendUint16(p, src_port);
  base::AppendUint16(p, dst_port);
  base::AppendUint16(p, udp_len);
  base::AppendUint16(p, 0);  // no UDP checksum, allowed over IPv4
  base::AppendBytes(p, payload);
  return p;
}

}  // namespace

base::Bytes PcapOfDatagrams(std::span<const base::Bytes> datagrams, uint16_t src_port,
                            uint16_t dst_port) {
  base::Bytes b;
  AppendLE32(b, kPcapMagic);
  AppendLE16(b, 2);  // format version 2.4
  AppendLE16(b, 4);
  AppendLE32(b, 0);  // time zone
  AppendLE32(b, 0);  // timestamp accuracy
  AppendLE32(b, 65535);
  AppendLE32(b, kLinkTypeRaw);
  uint32_t second = 0;
  for (const base::Bytes& d : datagrams) {
    const base::Bytes packet = IPv4UDP(d, src_port, dst_port);
    AppendLE32(b, second++);
    AppendLE32(b, 0);
    // Captured length, then original length; they are equal because no packet is cut.
    AppendLE32(b, static_cast<uint32_t>(packet.size()));
    AppendLE32(b, static_cast<uint32_t>(packet.size()));
    base::AppendBytes(b, packet);
  }
  return b;
}

}  // namespace quic::wire::testing
