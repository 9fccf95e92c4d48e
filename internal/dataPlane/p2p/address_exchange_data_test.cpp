/*
 * Fixes the JSON text sent to a relay byte for byte, and runs the decoder through good and bad
 * updates. The decoding cases separate two outcomes: input that fails to decode, and input that
 * decodes but names no peer.
 */
#include "internal/dataPlane/p2p/address_exchange_data.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "p2p-stack/core/peer/testing/node_key.h"

namespace zerla::p2p {
namespace {

TEST(ExchangeDataTest, MarshalsCompactWithOuterKeysInFieldOrderAndInnerMembersSorted) {
  ExchangeData data;
  data.Addrs = {{"/ip4/198.51.100.7/udp/4001/quic-v1", true},
                {"/ip4/192.0.2.1/udp/4001/quic-v1", true}};
  data.NeighborPeerId["12D3KooWpeerB"] = {.Tx = 1,
                                          .Rx = 2,
                                          .Latency = 1.5,
                                          .Jitter = 0.25,
                                          .Status = "relay",
                                          .Protocol = "QUIC",
                                          .EndPoint = "192.0.2.9:4001",
                                          .TunnelIP = "10.99.0.3",
                                          .DailyTraffic = {.Tx = 7, .Rx = 8}};
  // Fields left unset must still be written, as 0, 0.0 or an empty string.
  data.NeighborPeerId["12D3KooWpeerA"] = {.Status = "offline", .TunnelIP = "10.99.0.2"};
  EXPECT_EQ(
      data.MarshalJSON(),
      R"({"Addrs":{"/ip4/192.0.2.1/udp/4001/quic-v1":true,"/ip4/198.51.100.7/udp/4001/quic-v1":true},)"
      R"("NeighborPeerId":{"12D3KooWpeerA":{"tx":0,"rx":0,"tx_per_sec":0,"rx_per_sec":0,)"
      R"("latency":0.0,"jitter":0.0,"status":"offline","protocol":"","endpoint":"",)"
      R"("tunnel_ip":"10.99.0.2","daily_traffic":{"tx":0,"rx":0},"device_name":"","quality":"",)"
      R"("os":""},"12D3KooWpeerB":{"tx":1,"rx":2,"tx_per_sec":0,"rx_per_sec":0,"latency":1.5,)"
      R"("jitter":0.25,"status":"relay","protocol":"QUIC","endpoint":"192.0.2.9:4001",)"
      R"("tunnel_ip":"10.99.0.3","daily_traffic":{"tx":7,"rx":8},"device_name":"","quality":"",)"
      R"("os":""}}})");
  // Empty maps must appear as {} and not as null or a missing field.
  EXPECT_EQ(ExchangeData{}.MarshalJSON(), R"({"Addrs":{},"NeighborPeerId":{}})");
}

TEST(PeerAddressUpdateTest, DecodesAndNamesThePeerOfTheFirstKey) {
  const std::string a = ::p2p::peer::testing::NewNodeKey().id.String();
  const std::string b = ::p2p::peer::testing::NewNodeKey().id.String();
  const std::string a1 = "/ip4/198.51.100.7/udp/4001/quic-v1/p2p/" + a;
  const std::string a2 = "/ip4/198.51.100.7/udp/4002/quic-v1/p2p/" + a;
  // Sorts after a1 as text whatever the random ids are, since 203 follows 198. In the "first key
  // wins" case, a decoder that sorted its keys would therefore name a instead of b.
  const std::string b1 = "/ip4/203.0.113.5/udp/4001/quic-v1/p2p/" + b;
  struct Case {
    const char* name;
    std::string in;
    const char* error;  // nullptr: decodes
    std::string peer;   // empty: names no peer
    size_t addrs;
  };
  // When the first key names no peer the update still decodes, and addrs counts its keys, since
  // Addrs does not parse them: "hello" plus a1 gives 2.
  const Case cases[] = {
      {"not JSON", "{\"", "parse error", "", 0},
      {"truncated object", "{\"" + a1 + "\":true", "parse error", "", 0},
      {"an array", "[\"" + a1 + "\"]", "address update is not a JSON object", "", 0},
      {"empty object", "{}", "address update is empty", "", 0},
      {"one address", "{\"" + a1 + "\":true}", nullptr, a, 1},
      // The first key read names the peer, not the smallest one.
      {"first key wins", "{\"" + b1 + "\":1,\"" + a1 + "\":{\"x\":[1]}}", nullptr, b, 2},
      {"values are not used", "{\"" + a2 + "\":null,\"" + a1 + "\":\"y\"}", nullptr, a, 2},
      {"duplicate keys count once", "{\"" + a1 + "\":1,\"" + a1 + "\":2}", nullptr, a, 1},
      {"first key not a multiaddress", "{\"hello\":1,\"" + a1 + "\":1}", nullptr, "", 2},
      {"first key without p2p", "{\"/ip4/198.51.100.7/udp/4001/quic-v1\":1}", nullptr, "", 1},
      {"p2p not last", "{\"/p2p/" + a + "/p2p-circuit\":1}", nullptr, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = UnmarshalPeerAddressUpdate(c.in);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      // Matched as a part of the message, because for malformed JSON the message is the parser's
      // own text.
      EXPECT_THAT(got.error().Message(), testing::HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    auto peer = got->Peer();
    // No peer is compared as an empty string, which is how the cases write it.
    EXPECT_EQ(peer ? peer->String() : std::string(), c.peer);
    EXPECT_EQ(got->Addrs().size(), c.addrs);
  }
}

}  // namespace
}  // namespace zerla::p2p
