/*
 * Builds packets in wire format from a PacketSpec and packs them into tunnel frames. Ipv4Packet
 * fills a zeroed buffer field by field and computes the checksums last, and Framed takes such
 * packets and lays them out as a stream would carry them. Ipv4Dst reads the destination back, for
 * checks on what came out.
 */
#include "internal/dataPlane/forwarding/testing/packets.h"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

#include "internal/dataPlane/forwarding/dns_rewrite.h"
#include "internal/dataPlane/forwarding/tunnel_frame.h"

namespace zerla::forwarding::testing {

namespace {

// inet_pton leaves the address in network byte order, so its four bytes are copied as they stand.
void PutAddress(base::Bytes& out, size_t at, std::string_view text) {
  in_addr addr{};
  inet_pton(AF_INET, std::string(text).c_str(), &addr);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&addr.s_addr);
  std::copy_n(bytes, 4, out.begin() + static_cast<ptrdiff_t>(at));
}

}  // namespace

base::Bytes Ipv4Packet(const PacketSpec& spec) {
  base::Bytes p(std::max(spec.size, spec.header_len), 0);
  // Version 4 sits in the high half and the header length in 32-bit words in the low half: 20
  // bytes give 0x45, 24 give 0x46. The length must therefore be a multiple of 4.
  p[0] = static_cast<uint8_t>(0x40 | (spec.header_len / 4));
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = spec.protocol;
  PutAddress(p, 12, spec.src);
  PutAddress(p, 16, spec.dst);
  size_t l4 = spec.header_len;
  if ((spec.protocol == kTcp || spec.protocol == kUdp) && p.size() >= l4 + 4) {
    p[l4] = static_cast<uint8_t>(spec.src_port >> 8);
    p[l4 + 1] = static_cast<uint8_t>(spec.src_port);
    p[l4 + 2] = static_cast<uint8_t>(spec.dst_port >> 8);
    p[l4 + 3] = static_cast<uint8_t>(spec.dst_port);
  }
  if (spec.protocol == kUdp && p.size() >= l4 + 8) {
    // The UDP length counts its own header and the payload: 60 bytes with a 20-byte IP header give
    // 40.
    p[l4 + 4] = static_cast<uint8_t>((p.size() - l4) >> 8);
    p[l4 + 5] = static_cast<uint8_t>(p.size() - l4);
  }
  if (spec.protocol == kIcmp && p.size() >= l4 + 8) {
    p[l4] = 8;
    p[l4 + 4] = static_cast<uint8_t>(spec.src_port >> 8);  // echo id
    p[l4 + 6] = static_cast<uint8_t>(spec.dst_port >> 8);  // echo sequence
  }
  // Checksums come last, because they cover the fields written above.
  recomputeIPv4HeaderChecksum(std::span(p).first(spec.header_len));
  recomputeTransportChecksum(p, spec.header_len, spec.protocol);
  return p;
}

// The packet must hold at least 20 bytes; the length is not checked.
std::string Ipv4Dst(base::ByteSpan packet) {
  return fmt::format("{}.{}.{}.{}", packet[16], packet[17], packet[18], packet[19]);
}

base::Bytes Framed(const std::vector<base::Bytes>& packets) {
  base::Bytes out;
  for (const base::Bytes& p : packets) {
    // The old size is where the next frame starts: two 60-byte packets land at 0 and 62, 124 bytes
    // in all.
    size_t at = out.size();
    out.resize(at + TunnelFrameSize(p.size()));
    PutTunnelFrame(std::span(out).subspan(at), p);
  }
  return out;
}

}  // namespace zerla::forwarding::testing
