/*
 * Checks which packets share a flow, which bytes the key takes, and the exact hash value. FlowOf
 * chains getFlowKey and hash for comparisons between packets, while the boundary and known-value
 * tests look at the key itself, so a wrong offset shows up apart from a wrong hash.
 */
#include "internal/dataPlane/forwarding/flow_key.h"

#include <gtest/gtest.h>

#include "internal/dataPlane/forwarding/testing/packets.h"

namespace zerla::forwarding {
namespace {

using testing::Ipv4Packet;
using testing::kIcmp;
using testing::kTcp;
using testing::kUdp;
using testing::PacketSpec;

uint32_t FlowOf(const PacketSpec& spec) {
  base::Bytes p = Ipv4Packet(spec);
  auto key = getFlowKey(p);
  // A packet without a key fails here, and the 0 below keeps the empty optional from being
  // dereferenced.
  EXPECT_TRUE(key.has_value());
  return key ? hash(*key) : 0;
}

TEST(FlowKeyTest, ConnectionsAreFlowsAndIcmpBetweenTwoHostsIsOne) {
  EXPECT_NE(FlowOf({.protocol = kTcp, .src_port = 40000}),
            FlowOf({.protocol = kTcp, .src_port = 40001}));
  EXPECT_EQ(FlowOf({.protocol = kTcp, .src_port = 40000}),
            FlowOf({.protocol = kTcp, .src_port = 40000, .size = 1400}));
  // Echo id and sequence sit where ports would: they must not split the flow.
  EXPECT_EQ(FlowOf({.protocol = kIcmp, .src_port = 1 << 8, .dst_port = 1 << 8}),
            FlowOf({.protocol = kIcmp, .src_port = 7 << 8, .dst_port = 9 << 8}));
  EXPECT_NE(FlowOf({.protocol = kIcmp}), FlowOf({.protocol = kIcmp, .dst = "10.99.0.3"}));
}

TEST(FlowKeyTest, PortsComeFromBytes20To23OnlyWhenTheViewIsLongerThan23) {
  // With a 24-byte header the ports the packet carries sit at 24-27; the key still reads 20-23.
  base::Bytes with_options = Ipv4Packet({.protocol = kUdp, .size = 60, .header_len = 24});
  with_options[20] = 0x12;
  with_options[21] = 0x34;
  with_options[22] = 0x00;
  with_options[23] = 0x35;
  auto key = getFlowKey(with_options);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ((*key)[8], 0x12);
  EXPECT_EQ((*key)[9], 0x34);
  EXPECT_EQ((*key)[11], 0x35);
  EXPECT_EQ((*key)[12], kUdp);

  // Views of one 40-byte packet, cut at both limits: 19 gives no key, 20 and 23 give a key with
  // zero ports, and 24 is the first length that includes byte 23.
  base::Bytes udp = Ipv4Packet({.protocol = kUdp, .size = 40});
  struct Case {
    size_t view;
    bool valid;
    bool ports;
  };
  const Case cases[] = {{19, false, false}, {20, true, false}, {23, true, false}, {24, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view);
    auto got = getFlowKey(base::ByteSpan(udp).first(c.view));
    ASSERT_EQ(got.has_value(), c.valid);
    if (!got) continue;
    EXPECT_EQ((*got)[8] != 0 || (*got)[9] != 0, c.ports);
  }
}

TEST(FlowKeyTest, HashIsTheLow32BitsOfXxh64WithSeedZero) {
  // Ports stand in network byte order: 0x04d2 is 1234 and 0x0035 is 53, as in the packet built
  // below.
  const FlowKey key = {10, 0, 0, 1, 10, 0, 0, 2, 0x04, 0xd2, 0x00, 0x35, 17};
  EXPECT_EQ(hash(key), 0x99834de1u);  // XXH64 = 0x432f92d699834de1
  base::Bytes p = Ipv4Packet(
      {.protocol = kUdp, .src = "10.0.0.1", .dst = "10.0.0.2", .src_port = 1234, .dst_port = 53});
  EXPECT_EQ(getFlowKey(p), key);
}

}  // namespace
}  // namespace zerla::forwarding
