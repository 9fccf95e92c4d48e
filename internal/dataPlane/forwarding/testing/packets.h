#pragma once

// IPv4 packets for the packet-engine tests, built byte by byte.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace zerla::forwarding::testing {

inline constexpr uint8_t kIcmp = 1;
inline constexpr uint8_t kTcp = 6;
inline constexpr uint8_t kUdp = 17;

struct PacketSpec {
  uint8_t protocol = kUdp;
  std::string_view src = "10.99.0.1";
  std::string_view dst = "10.99.0.2";
  uint16_t src_port = 40000;
  uint16_t dst_port = 80;
  size_t size = 60;        // whole packet; at least the header
  size_t header_len = 20;  // IPv4 header with options beyond 20
};

// A valid IPv4 header (checksum included) and, for TCP and UDP, the ports right after it; the
// rest is zero. For ICMP the bytes after the header carry type 8 and an echo id/sequence.
[[nodiscard]] base::Bytes Ipv4Packet(const PacketSpec& spec);

// The destination address of an IPv4 packet, dotted.
[[nodiscard]] std::string Ipv4Dst(base::ByteSpan packet);

// The packets as tunnel frames, back to back.
[[nodiscard]] base::Bytes Framed(const std::vector<base::Bytes>& packets);

}  // namespace zerla::forwarding::testing
