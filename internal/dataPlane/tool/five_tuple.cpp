/*
 * Reads the addresses, protocol and ports of an IPv4 packet into text. The result is filled in
 * stages, and each check returns what has been gathered so far.
 */
#include "internal/dataPlane/tool/five_tuple.h"

#include <fmt/format.h>

namespace zerla::tool {
namespace {

constexpr size_t kMinHeader = 20;

std::string Dotted(base::ByteSpan b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

std::string Port(base::ByteSpan packet, size_t at) {
  // Ports are big-endian: bytes 0x14 and 0xe9 give 0x14e9, which is 5353.
  return fmt::to_string((unsigned{packet[at]} << 8) | packet[at + 1]);
}

}  // namespace

FiveTuple GetFiveTuple(base::ByteSpan packet) {
  FiveTuple out;
  if (packet.size() < kMinHeader) return out;
  out.src_ip = Dotted(packet.subspan(12, 4));
  out.dst_ip = Dotted(packet.subspan(16, 4));
  const uint8_t protocol = packet[9];
  if (protocol != 6 && protocol != 17) return out;
  out.protocol = protocol == 6 ? "TCP" : "UDP";
  // The low four bits count 32-bit words, so 5 means 20 bytes and 6 means 24, with 4 bytes of
  // options before the ports.
  const size_t header = size_t{packet[0] & 0x0fu} * 4;
  if (packet.size() < header + 4) return out;
  out.src_port = Port(packet, header);
  out.dst_port = Port(packet, header + 2);
  return out;
}

}  // namespace zerla::tool
