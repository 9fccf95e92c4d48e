#pragma once

// IPv4, TCP and UDP headers as the stack reads and writes them. Parsing checks every length and
// checksum against the bytes actually there, since the packets come from the far end unexamined.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace zerla::tcpip {

inline constexpr uint8_t kProtoTcp = 6;
inline constexpr uint8_t kProtoUdp = 17;
inline constexpr size_t kIpv4HeaderSize = 20;
inline constexpr size_t kTcpHeaderSize = 20;
inline constexpr size_t kUdpHeaderSize = 8;

// TCP flag bits.
inline constexpr uint8_t kFin = 0x01;
inline constexpr uint8_t kSyn = 0x02;
inline constexpr uint8_t kRst = 0x04;
inline constexpr uint8_t kPsh = 0x08;
inline constexpr uint8_t kAck = 0x10;

// An IPv4 address in host byte order.
using Ipv4 = uint32_t;
[[nodiscard]] std::optional<Ipv4> ParseIpv4(std::string_view text);
[[nodiscard]] std::string FormatIpv4(Ipv4 ip);

// Why a packet was refused; each has its own counter.
enum class Malformed {
  kShortIp,    // fewer bytes than the IPv4 header or its total length says
  kNotIpv4,    // version other than 4
  kIpOptions,  // a header longer than 20 bytes: not supported
  kIpChecksum,
  kFragment,
  kShortTransport,  // a TCP or UDP header cut short, or a data offset past the end
  kTransportChecksum,
  kTcpOptions,  // an option whose length runs past the header
  kProtocol,    // neither TCP nor UDP
};
[[nodiscard]] std::string_view MalformedName(Malformed m);

// The fields of a TCP header the stack reads and writes; options only when present.
struct TcpFields {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  std::optional<uint16_t> mss;
  std::optional<uint8_t> window_scale;
  // RFC 7323's timestamps: the sender's clock and the echo of the peer's.
  struct Timestamps {
    uint32_t value = 0;
    uint32_t echo = 0;
  };
  std::optional<Timestamps> timestamps;
};

// The bytes the timestamps option takes in every segment once both ends use it.
inline constexpr size_t kTimestampsOptionSize = 12;

struct TcpSegment : TcpFields {
  base::ByteSpan payload;  // borrows the packet
};

struct UdpDatagram {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  base::ByteSpan payload;  // borrows the packet
};

struct Packet {
  Ipv4 src = 0;
  Ipv4 dst = 0;
  uint8_t protocol = 0;
  std::optional<TcpSegment> tcp;
  std::optional<UdpDatagram> udp;
};

// Parses and checks one IPv4 packet carrying TCP or UDP. The result borrows `bytes`.
[[nodiscard]] std::expected<Packet, Malformed> ParsePacket(base::ByteSpan bytes);

// An outgoing TCP header with its addresses.
struct TcpHeader : TcpFields {
  Ipv4 src = 0;
  Ipv4 dst = 0;
};

// An IPv4 packet with this TCP header and room for `payload_size` bytes at PayloadOf(); the
// caller fills the payload, then FinishTcp() sets the checksums.
[[nodiscard]] base::Bytes StartTcp(const TcpHeader& header, size_t payload_size, uint16_t ip_id);
[[nodiscard]] std::span<uint8_t> TcpPayloadOf(base::Bytes& packet);
void FinishTcp(base::Bytes& packet);
// A complete TCP packet with `payload`.
[[nodiscard]] base::Bytes BuildTcp(const TcpHeader& header, base::ByteSpan payload, uint16_t ip_id);

[[nodiscard]] base::Bytes BuildUdp(Ipv4 src, uint16_t src_port, Ipv4 dst, uint16_t dst_port,
                                   base::ByteSpan payload, uint16_t ip_id);

// The Internet checksum (one's complement of the one's complement sum), over `data` after
// `initial`, a partial sum such as a pseudo header's.
[[nodiscard]] uint16_t Checksum(base::ByteSpan data, uint32_t initial = 0);

}  // namespace zerla::tcpip
