#include "internal/dataPlane/forwarding/dns_rewrite.h"

#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace zerla::forwarding {
namespace {

using Bytes = std::vector<uint8_t>;

// The Internet checksum as RFC 1071 writes it, kept apart from the code under test: the one's
// complement sum of the 16-bit words, zero when the data carries a correct checksum.
uint16_t OnesSum(const Bytes& data) {
  uint32_t sum = 0;
  for (size_t i = 0; i < data.size(); i += 2) {
    uint16_t word = static_cast<uint16_t>(data[i] << 8);
    if (i + 1 < data.size()) word |= data[i + 1];
    sum += word;
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return static_cast<uint16_t>(~sum & 0xffff);
}

bool HeaderVerifies(const Bytes& packet) {
  const size_t ihl = size_t{packet[0] & 0x0fu} * 4;
  return OnesSum(Bytes(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(ihl))) == 0;
}

// The transport checksum over the pseudo-header and the segment up to the total length.
bool TransportVerifies(const Bytes& packet) {
  const size_t ihl = size_t{packet[0] & 0x0fu} * 4;
  const size_t total = (size_t{packet[2]} << 8) | packet[3];
  Bytes pseudo(packet.begin() + 12, packet.begin() + 20);
  const size_t segment = total - ihl;
  pseudo.insert(pseudo.end(),
                {0, packet[9], static_cast<uint8_t>(segment >> 8), static_cast<uint8_t>(segment)});
  pseudo.insert(pseudo.end(), packet.begin() + static_cast<std::ptrdiff_t>(ihl),
                packet.begin() + static_cast<std::ptrdiff_t>(total));
  return OnesSum(pseudo) == 0;
}

struct Shape {
  uint8_t protocol = 17;
  std::array<uint8_t, 4> src{10, 0, 0, 2};
  std::array<uint8_t, 4> dst{10, 0, 0, 1};
  uint16_t src_port = 40000;
  uint16_t dst_port = 53;
  size_t payload = 29;  // an odd length, so the last byte is summed alone
  size_t trailing = 0;  // bytes after the total length
  uint8_t ihl = 5;
  uint8_t version = 4;
};

Bytes Build(const Shape& s) {
  const size_t header = size_t{s.ihl} * 4;
  const size_t transport = s.protocol == 6 ? 20 : s.protocol == 17 ? 8 : 4;
  const size_t total = header + transport + s.payload;
  Bytes p(total + s.trailing, 0);
  p[0] = static_cast<uint8_t>((s.version << 4) | s.ihl);
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[8] = 64;
  p[9] = s.protocol;
  std::copy(s.src.begin(), s.src.end(), p.begin() + 12);
  std::copy(s.dst.begin(), s.dst.end(), p.begin() + 16);
  p[header] = static_cast<uint8_t>(s.src_port >> 8);
  p[header + 1] = static_cast<uint8_t>(s.src_port);
  p[header + 2] = static_cast<uint8_t>(s.dst_port >> 8);
  p[header + 3] = static_cast<uint8_t>(s.dst_port);
  if (s.protocol == 17) {
    p[header + 4] = static_cast<uint8_t>((transport + s.payload) >> 8);
    p[header + 5] = static_cast<uint8_t>(transport + s.payload);
  }
  if (s.protocol == 6) p[header + 12] = 0x50;  // data offset: 5 words
  for (size_t i = header + transport; i < total; ++i) p[i] = static_cast<uint8_t>(i * 7);
  for (size_t i = total; i < p.size(); ++i) p[i] = 0xee;
  return p;
}

TEST(DnsRewriteTest, QueriesToTheExitNodeGoToTheDnsServerWithValidChecksums) {
  for (uint8_t protocol : {uint8_t{17}, uint8_t{6}}) {
    SCOPED_TRACE(protocol == 17 ? "UDP" : "TCP");
    Bytes packet = Build({.protocol = protocol, .trailing = 3});
    ASSERT_TRUE(rewriteDNSDestination(packet, "192.0.2.53"));
    EXPECT_EQ(Bytes(packet.begin() + 16, packet.begin() + 20), (Bytes{192, 0, 2, 53}));
    EXPECT_TRUE(HeaderVerifies(packet));
    // The trailing bytes lie outside the checksum: it verifies over the total length only.
    EXPECT_TRUE(TransportVerifies(packet));
    EXPECT_EQ(packet.back(), 0xee);
  }
}

TEST(DnsRewriteTest, AnswersFromTheDnsServerComeFromTheExitNode) {
  Bytes answer =
      Build({.src = {192, 0, 2, 53}, .dst = {10, 0, 0, 2}, .src_port = 53, .dst_port = 40000});
  ASSERT_TRUE(rewriteDNSResponseSource(answer, "10.0.0.1"));
  EXPECT_EQ(Bytes(answer.begin() + 12, answer.begin() + 16), (Bytes{10, 0, 0, 1}));
  EXPECT_TRUE(HeaderVerifies(answer));
  EXPECT_TRUE(TransportVerifies(answer));

  Bytes https = Build({.src = {192, 0, 2, 53}, .src_port = 443, .dst_port = 40000});
  const Bytes before = https;
  EXPECT_FALSE(rewriteDNSResponseSource(https, "10.0.0.1"));
  EXPECT_EQ(https, before);
}

TEST(DnsRewriteTest, PacketsThatDoNotQualifyStayAsTheyAre) {
  struct Case {
    const char* name;
    Bytes packet;
    const char* address = "192.0.2.53";
  };
  Bytes short_ihl = Build({});
  short_ihl[0] = 0x44;
  Bytes long_ihl = Build({});
  long_ihl[0] = 0x4f;  // 60 header bytes in a packet of 57
  Bytes zero_total_short = Build({.payload = 0});
  zero_total_short.resize(22);  // too short for the ports
  zero_total_short[2] = 0;
  zero_total_short[3] = 0;
  const Case cases[] = {
      {"mDNS port", Build({.dst_port = 5353})},
      {"ICMP", Build({.protocol = 1, .dst_port = 53})},
      {"IPv6", Build({.version = 6})},
      {"header length below 20", short_ihl},
      {"header longer than the packet", long_ihl},
      {"no room for the ports", zero_total_short},
      {"19 bytes", Bytes(19, 0x45)},
      {"an address that is not IPv4", Build({}), "dns.example"},
      {"an IPv6 address", Build({}), "2001:db8::53"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes packet = c.packet;
    EXPECT_FALSE(rewriteDNSDestination(packet, c.address));
    EXPECT_EQ(packet, c.packet);
  }
}

TEST(DnsRewriteTest, AUdpSumOfZeroIsSentAsAllOnes) {
  // Find a payload byte for which the datagram's checksum comes to zero once rewritten.
  for (unsigned b = 0; b < 0x10000; ++b) {
    Bytes packet = Build({.payload = 2});
    packet[28] = static_cast<uint8_t>(b >> 8);
    packet[29] = static_cast<uint8_t>(b);
    ASSERT_TRUE(rewriteDNSDestination(packet, "192.0.2.53"));
    Bytes zeroed = packet;
    zeroed[26] = 0;
    zeroed[27] = 0;
    if (TransportVerifies(zeroed)) {  // a checksum field of 0 would be correct
      EXPECT_EQ(packet[26], 0xff);
      EXPECT_EQ(packet[27], 0xff);
      EXPECT_TRUE(TransportVerifies(packet)) << "0xFFFF is the same sum in one's complement";
      return;
    }
  }
  FAIL() << "no payload gives a zero sum";
}

TEST(DnsRewriteTest, ChecksumsLeaveTooShortInputsAlone) {
  Bytes header(19, 0xaa);
  recomputeIPv4HeaderChecksum(header);
  EXPECT_EQ(header, Bytes(19, 0xaa));

  Bytes tcp = Build({.protocol = 6, .payload = 0});
  tcp.resize(20 + 17);  // a segment under 18 bytes has no checksum field to fill
  const Bytes before = tcp;
  recomputeTransportChecksum(tcp, 20, 6);
  EXPECT_EQ(tcp, before);
  Bytes udp = Build({.payload = 0});
  udp.resize(27);
  const Bytes udp_before = udp;
  recomputeTransportChecksum(udp, 20, 17);
  EXPECT_EQ(udp, udp_before);
}

}  // namespace
}  // namespace zerla::forwarding
