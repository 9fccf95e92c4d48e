/*
 * Builds control-message buffers in memory, hands them to ParseControlMessages and checks the ECN
 * mark, packet info and segment size that come back; no socket is opened. Add appends one message
 * per call, so calls in a row give a chain in that order. The last test goes the other way and
 * reads the bytes made by OOB back through the kernel's structs. The test that counts log lines
 * needs a process of its own, as the logging guard outlives a single parse.
 */
#include "quic/sys_conn_oob.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "quic/udp_socket.h"

namespace quic {
namespace {

// Appends one control message as the kernel lays it out.
void Add(base::Bytes& control, int level, int type, const base::Bytes& body) {
  // The old size is where the new header goes, so it is taken before the buffer grows. CMSG_SPACE
  // includes padding that keeps the next message aligned: on 64-bit Linux a 1-byte body takes 24
  // bytes, while its cmsg_len is 17.
  const size_t offset = control.size();
  control.resize(offset + CMSG_SPACE(body.size()), 0);
  cmsghdr header{};
  header.cmsg_level = level;
  header.cmsg_type = type;
  header.cmsg_len = CMSG_LEN(body.size());
  std::memcpy(control.data() + offset, &header, sizeof(header));
  std::memcpy(control.data() + offset + CMSG_LEN(0), body.data(), body.size());
}

// Laid out as in6_pktinfo: 16 address bytes, then the interface index in host order. The copy
// takes 16 bytes, so `ip` must be IPv6 text, the mapped form included.
base::Bytes Pktinfo6(const char* ip, uint32_t if_index) {
  base::Bytes body(20);
  const base::Endpoint addr = *base::Endpoint::FromIP(ip, 0);
  std::memcpy(body.data(), addr.IPBytes().data(), 16);
  std::memcpy(body.data() + 16, &if_index, 4);
  return body;
}

TEST(ControlMessageTest, PacketInfoAndECNAreRead) {
  struct Case {
    const char* name;
    base::Bytes control;
    protocol::ECN ecn;
    const char* addr;  // "" for none
    uint32_t if_index;
  };
  auto build = [](auto fn) {
    base::Bytes control;
    fn(control);
    return control;
  };
  // Laid out as in_pktinfo: index at byte 0, ipi_spec_dst at 4, ipi_addr at 8. The middle field
  // stays zero, so a parser that read it would report 0.0.0.0.
  base::Bytes pktinfo4(12);
  const uint32_t if4 = 5;
  std::memcpy(pktinfo4.data(), &if4, 4);
  const uint8_t dst4[4] = {10, 0, 0, 9};
  std::memcpy(pktinfo4.data() + 8, dst4, 4);
  const Case cases[] = {
      {"IPv4 TOS and packet info", build([&](base::Bytes& c) {
         Add(c, IPPROTO_IP, IP_TOS, {0xb9});  // DSCP bits above ECN bits 01
         Add(c, IPPROTO_IP, IP_PKTINFO, pktinfo4);
       }),
       protocol::ECN::kECT1, "10.0.0.9:0", 5},
      {"IPv6 traffic class and packet info", build([&](base::Bytes& c) {
         // The traffic class is a 4-byte int; on a little-endian machine these bytes are 3, whose
         // low two bits 11 mean CE.
         Add(c, IPPROTO_IPV6, IPV6_TCLASS, {0x03, 0, 0, 0});
         Add(c, IPPROTO_IPV6, IPV6_PKTINFO, Pktinfo6("2001:db8::2", 9));
       }),
       protocol::ECN::kCE, "[2001:db8::2]:0", 9},
      {"IPv4-mapped packet info becomes IPv4", build([&](base::Bytes& c) {
         Add(c, IPPROTO_IPV6, IPV6_PKTINFO, Pktinfo6("::ffff:192.0.2.33", 2));
       }),
       protocol::ECN::kUnsupported, "192.0.2.33:0", 2},
      {"other messages are skipped", build([&](base::Bytes& c) {
         // First in the chain, so the parser must step over it to reach the TOS byte.
         Add(c, SOL_SOCKET, SO_TIMESTAMP, base::Bytes(16));
         Add(c, IPPROTO_IP, IP_TOS, {0x02});
       }),
       protocol::ECN::kECT0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::ECN ecn = protocol::ECN::kUnsupported;
    PacketInfo info;
    ASSERT_TRUE(ParseControlMessages(c.control, ecn, info));
    EXPECT_EQ(ecn, c.ecn);
    if (*c.addr == '\0') {
      EXPECT_EQ(info.addr.Family(), AF_UNSPEC);
    } else {
      EXPECT_EQ(info.addr.String(), c.addr);
    }
    EXPECT_EQ(info.if_index, c.if_index);
  }
}

TEST(ControlMessageTest, OffloadSegmentSize) {
  auto segment = [](int size) {
    base::Bytes control;
    base::Bytes body(sizeof(size));
    std::memcpy(body.data(), &size, sizeof(size));
    Add(control, IPPROTO_IP, IP_TOS, {0x01});
    Add(control, IPPROTO_UDP, UDP_GRO, body);
    return control;
  };
  protocol::ECN ecn = protocol::ECN::kUnsupported;
  PacketInfo info;
  // A non-zero start shows that the parser itself writes 0 when there is no offload message.
  uint16_t size = 7;
  ASSERT_TRUE(ParseControlMessages(base::Bytes{}, ecn, info, &size));
  EXPECT_EQ(size, 0) << "a single datagram";
  ASSERT_TRUE(ParseControlMessages(segment(1200), ecn, info, &size));
  EXPECT_EQ(size, 1200);
  EXPECT_EQ(ecn, protocol::ECN::kECT1);
  // One value on each side of the uint16_t range. Cut down to 16 bits, -1 would pass as 65535 and
  // 0x10000 as 0, which stands for a single datagram.
  for (const int bad : {-1, 0x10000}) {
    auto r = ParseControlMessages(segment(bad), ecn, info, &size);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), fmt::format("invalid segment size {}", bad));
  }
}

TEST(ControlMessageTest, MalformedChainIsAnError) {
  base::Bytes control;
  Add(control, IPPROTO_IP, IP_TOS, {0x02});
  cmsghdr header{};
  std::memcpy(&header, control.data(), sizeof(header));
  header.cmsg_len = control.size() + 8;  // runs past the end
  std::memcpy(control.data(), &header, sizeof(header));
  protocol::ECN ecn{};
  PacketInfo info;
  EXPECT_FALSE(ParseControlMessages(control, ecn, info));
}

// The guard is process-wide, so the check runs in a child of its own.
TEST(ControlMessageDeathTest, InvalidPacketInfoLengthIsLoggedOncePerFamily) {
  // Parsed twice, this chain yields four bad IPv4 messages and two bad IPv6 ones, yet the anchored
  // pattern allows one line per family, showing the bytes of the first.
  base::Bytes control;
  Add(control, IPPROTO_IP, IP_PKTINFO, {0xab, 0xcd});
  Add(control, IPPROTO_IP, IP_PKTINFO, {0x01});
  Add(control, IPPROTO_IPV6, IPV6_PKTINFO, {0xff});
  EXPECT_EXIT(
      {
        for (int i = 0; i < 2; ++i) {
          protocol::ECN ecn{};
          PacketInfo info;
          // A body of the wrong length does not make the chain malformed: the parse succeeds and
          // the address stays unset.
          if (!ParseControlMessages(control, ecn, info) || info.addr.Family() != AF_UNSPEC) {
            _exit(1);
          }
        }
        // Straight out: exit-time reports (a leak check) would add lines of their own.
        _exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^[^\n]* Received invalid IPv4 packet info control message: abcd\\. This should never "
      "occur, please open a new issue and include details about the architecture\\.\n"
      "[^\n]* Received invalid IPv6 packet info control message: ff\\. This should never "
      "occur, please open a new issue and include details about the architecture\\.\n$");
}

TEST(ControlMessageTest, SourceAddressMessageForReplies) {
  EXPECT_TRUE(OOB(PacketInfo{}).empty());
  const base::Bytes v4 =
      OOB(PacketInfo{.addr = *base::Endpoint::FromIP("127.0.0.2", 0), .if_index = 4});
  ASSERT_EQ(v4.size(), CMSG_SPACE(sizeof(in_pktinfo)));
  cmsghdr header{};
  std::memcpy(&header, v4.data(), sizeof(header));
  EXPECT_EQ(header.cmsg_level, IPPROTO_IP);
  EXPECT_EQ(header.cmsg_type, IP_PKTINFO);
  in_pktinfo pktinfo{};
  std::memcpy(&pktinfo, v4.data() + CMSG_LEN(0), sizeof(pktinfo));
  // When sending, the kernel takes the source address from ipi_spec_dst, so the address belongs
  // there and ipi_addr stays zero.
  EXPECT_EQ(pktinfo.ipi_ifindex, 4);
  EXPECT_EQ(pktinfo.ipi_spec_dst.s_addr, htonl(0x7f000002));
  EXPECT_EQ(pktinfo.ipi_addr.s_addr, 0u);

  const base::Bytes v6 = OOB(PacketInfo{.addr = *base::Endpoint::FromIP("::1", 0), .if_index = 1});
  ASSERT_EQ(v6.size(), CMSG_SPACE(sizeof(in6_pktinfo)));
  std::memcpy(&header, v6.data(), sizeof(header));
  EXPECT_EQ(header.cmsg_level, IPPROTO_IPV6);
  EXPECT_EQ(header.cmsg_type, IPV6_PKTINFO);
}

}  // namespace
}  // namespace quic
