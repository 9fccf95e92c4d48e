/*
 * Runs GetFiveTuple over a table of hand-built packets that cover the protocols, a header with
 * options and packets cut short.
 */
#include "internal/dataPlane/tool/five_tuple.h"

#include <gtest/gtest.h>

namespace zerla::tool {
namespace {

// An IPv4 header of `ihl` words, then `rest`.
base::Bytes Packet(uint8_t protocol, uint8_t ihl, std::array<uint8_t, 4> src,
                   std::array<uint8_t, 4> dst, base::Bytes rest) {
  // ihl must be at least 5, because the addresses are written up to byte 19 of this buffer.
  base::Bytes p(size_t{ihl} * 4, 0);
  // The high four bits are IP version 4 and the low four the header length, so an ihl of 5 gives
  // 0x45.
  p[0] = static_cast<uint8_t>(0x40 | ihl);
  p[9] = protocol;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  p.insert(p.end(), rest.begin(), rest.end());
  return p;
}

TEST(FiveTupleTest, ProtocolsHeaderLengthAndShortPackets) {
  const base::Bytes ports = {0x14, 0xe9, 0x00, 0x35, 0, 0, 0, 0};  // 5353 -> 53
  struct Case {
    const char* name;
    base::Bytes packet;
    FiveTuple want;
  };
  // The 22-byte TCP packet holds a source port but no destination port; 22 is less than 20 + 4, so
  // both stay empty. The last packet, at 19 bytes, is one short of the smallest header and yields
  // nothing.
  const Case cases[] = {
      {"mDNS over UDP",
       Packet(17, 5, {192, 168, 1, 10}, {224, 0, 0, 251}, {0x14, 0xe9, 0x14, 0xe9, 0, 8, 0, 0}),
       {"192.168.1.10", "224.0.0.251", "5353", "5353", "UDP"}},
      {"ICMP",
       Packet(1, 5, {10, 0, 0, 1}, {10, 0, 0, 2}, {8, 0, 0, 0}),
       {"10.0.0.1", "10.0.0.2", "", "", ""}},
      // With options the ports follow them; the option bytes would read as port 0 otherwise.
      {"TCP with options",
       Packet(6, 6, {10, 0, 0, 1}, {10, 0, 0, 2}, ports),
       {"10.0.0.1", "10.0.0.2", "5353", "53", "TCP"}},
      {"TCP of 22 bytes",
       Packet(6, 5, {10, 0, 0, 1}, {10, 0, 0, 2}, {0x01, 0xbb}),
       {"10.0.0.1", "10.0.0.2", "", "", "TCP"}},
      {"port 7 has no leading zeros",
       Packet(17, 5, {1, 2, 3, 4}, {5, 6, 7, 8}, {0, 7, 0, 80}),
       {"1.2.3.4", "5.6.7.8", "7", "80", "UDP"}},
      {"shorter than a header", base::Bytes(19, 0x45), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetFiveTuple(c.packet), c.want);
  }
}

}  // namespace
}  // namespace zerla::tool
