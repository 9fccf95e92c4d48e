// The hole-punch message as a peer frames it, through the shared reader: which messages are
// accepted, and which of their addresses the exchange may use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "p2p-stack/core/network/testing/bytes_stream.h"
#include "p2p-stack/p2p/protocol/circuitv2/delimited.h"
#include "p2p-stack/p2p/protocol/holepunch/holepunch.h"
#include "p2p-stack/p2p/protocol/holepunch/pb/holepunch.pb.h"
#include "p2p-stack/p2p/protocol/holepunch/util.h"

namespace p2p::holepunch {
namespace {

using ::testing::HasSubstr;
namespace pb = ::holepunch::pb;

// Seven bits go into each byte, lowest group first, with the high bit set on every byte but the
// last. The cast drops whatever lies above the low eight bits, so 4096 becomes 0x80 0x20, and zero
// still yields one byte.
base::Bytes Varint(uint64_t v) {
  base::Bytes out;
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<uint8_t>(v | 0x80));
  out.push_back(static_cast<uint8_t>(v));
  return out;
}

// The length prefix counts the body only, so a body of exactly the limit is still within it
// although the framed bytes are longer.
base::Bytes Framed(const std::string& body) {
  base::Bytes out = Varint(body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// `b` must not be empty. The prefix stays as it was and so promises one byte more than the stream
// will deliver.
base::Bytes WithoutLastByte(base::Bytes b) {
  b.pop_back();
  return b;
}

// The addresses go in as raw bytes without being parsed, which lets a case carry one that is no
// multiaddress.
std::string Encoded(pb::HolePunch::Type type, const std::vector<std::string>& addrs) {
  pb::HolePunch msg;
  msg.set_type(type);
  for (const std::string& a : addrs) msg.add_obsaddrs(a);
  return msg.SerializeAsString();
}

std::string AddrBytes(const std::string& text) {
  base::Bytes b = multiaddr::Multiaddr::Parse(text).value().Bytes();
  return {b.begin(), b.end()};
}

TEST(HolePunchWireTest, ReaderLimitTypeAndUsableAddresses) {
  const std::string quic = "/ip4/192.0.2.7/udp/4001/quic-v1";
  const std::string relay = "/ip4/192.0.2.1/udp/4001/quic-v1/p2p-circuit";
  // A message of exactly the limit: an address field padded so that the whole is 4096 bytes.
  std::string at_limit = Encoded(pb::HolePunch::CONNECT, {std::string(4091, 'x')});
  // The address field costs 1 tag byte and 2 length bytes, and the type field the other 2: 2 + 3 +
  // 4091 = 4096. If the encoding changed size, the two limit cases would no longer sit on the
  // boundary, hence the assertion.
  ASSERT_EQ(at_limit.size(), 4096u);
  std::string above_limit = Encoded(pb::HolePunch::CONNECT, {std::string(4092, 'x')});

  // `error` is read only for rows whose `type` is nullopt, and those must set it, since the
  // matcher cannot be built from a null pointer.
  struct Case {
    const char* name;
    base::Bytes in;
    std::optional<pb::HolePunch::Type> type;  // nullopt: the read fails
    std::vector<std::string> usable;
    const char* error = nullptr;
  };
  // The first row puts the usable address last, so giving up at the first bad entry would lose it
  // and fail the case.
  const Case cases[] = {
      {"connect: the relay address and the unparsable one are dropped",
       Framed(Encoded(pb::HolePunch::CONNECT, {"\xff\xff\x01", AddrBytes(relay), AddrBytes(quic)})),
       pb::HolePunch::CONNECT,
       {quic}},
      {"sync without addresses", Framed(Encoded(pb::HolePunch::SYNC, {})), pb::HolePunch::SYNC, {}},
      {"largest allowed", Framed(at_limit), pb::HolePunch::CONNECT, {}},
      {"one past the limit", Framed(above_limit), std::nullopt, {}, "message too large"},
      // The type is required: a message without it does not decode.
      {"no type", Framed(std::string("\x12\x01\x00", 3)), std::nullopt, {}, ""},
      {"cut short",
       WithoutLastByte(Framed(Encoded(pb::HolePunch::SYNC, {}))),
       std::nullopt,
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    network::testing::BytesStream stream(c.in);
    circuitv2::DelimitedReader reader(stream, kMaxMsgSize);
    pb::HolePunch msg;
    ::testing::internal::CaptureStderr();
    auto r = reader.ReadMsg(msg);
    // The capture ends here, before the branch, so that rejected cases close it too; gtest allows
    // only one stderr capture at a time.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "")
        << "what a peer sends is our error to report, not the library's to print";
    if (!c.type) {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(msg.type(), *c.type);
    EXPECT_EQ(addrStrings(removeRelayAddrs(addrsFromBytes(msg.obsaddrs()))), c.usable);
    // `in` holds the prefix and the body, so both have to be consumed.
    EXPECT_EQ(stream.Consumed(), c.in.size()) << "took exactly one message";
  }
}

}  // namespace
}  // namespace p2p::holepunch
