/*
 * Pins down the message codec from three sides: what a round trip preserves, the exact bytes of
 * each message kind, and where the bounds cut off. Most tests frame a message into an in-memory
 * stream, then read it back through a DelimitedReader limited to kMaxMessageSize, the same path
 * the server uses. The rest call PeersFromPb directly or feed a handmade length prefix, cases a
 * well-formed writer would not produce.
 */
#include "p2p-stack/p2p/kademlia/message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/hex.h"
#include "p2p-stack/core/network/testing/bytes_stream.h"
#include "p2p-stack/core/peer/testing/node_key.h"

namespace p2p::kademlia {
namespace {

// Returns the length prefix and payload as WriteMessage emits them. Because writing does not call
// CheckMessage, tests can also frame messages that break the bounds and leave the refusal to the
// reading side.
base::Bytes Framed(const pb::Message& msg) {
  network::testing::BytesStream out;
  circuitv2::DelimitedWriter writer(out);
  EXPECT_TRUE(WriteMessage(writer, msg).has_value());
  return out.Written();
}

TEST(MessageTest, RoundTripKeepsPeersAndRecord) {
  const peer::ID id = peer::testing::NewNodeKey().id;
  auto addr = multiaddr::Multiaddr::Parse("/ip4/127.0.0.1/udp/4001/quic-v1");
  ASSERT_TRUE(addr.has_value());
  pb::Message msg;
  msg.set_type(pb::Message::GET_VALUE);
  msg.set_key("/pk/key");
  msg.mutable_record()->set_key("/pk/key");
  msg.mutable_record()->set_value("value");
  *msg.add_closerpeers() = PeerToPb(peer::AddrInfo{id, {*addr}}, pb::Message::CONNECTED);

  base::Bytes two = Framed(msg);
  const base::Bytes one = two;
  // Two identical frames back to back show that one read stops exactly at its frame's end; if it
  // took too much or too little, the second pass would fail.
  two.insert(two.end(), one.begin(), one.end());
  network::testing::BytesStream in(two);
  circuitv2::DelimitedReader reader(in, kMaxMessageSize);
  for (int i = 0; i < 2; ++i) {
    pb::Message got;
    ASSERT_TRUE(ReadMessage(reader, got).has_value());
    EXPECT_EQ(got.type(), pb::Message::GET_VALUE);
    EXPECT_EQ(got.record().value(), "value");
    const std::vector<peer::AddrInfo> peers = PeersFromPb(got.closerpeers());
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].ID, id);
    ASSERT_EQ(peers[0].Addrs.size(), 1u);
    EXPECT_EQ(peers[0].Addrs[0], *addr);
    EXPECT_EQ(got.closerpeers(0).connection(), pb::Message::CONNECTED);
  }
  // Both frames are used up, so a third read must report an error rather than an empty message.
  pb::Message none;
  EXPECT_FALSE(ReadMessage(reader, none).has_value()) << "stream is at its end";
}

// Each message kind as its framed bytes, written by hand from the published message definition
// (fields in number order, proto3 defaults such as type PUT_VALUE left out, one varint length
// in front), both ways: what we write and what we read.
TEST(MessageTest, EachKindHasItsFixedWireBytes) {
  // An Ed25519 peer ID (identity multihash of the key's protobuf) and
  // /ip4/127.0.0.1/udp/4001/quic-v1.
  const std::string id_hex = "002408011220" + std::string(64, '1');
  const std::string addr_hex = "047f00000191020fa1cd03";  // ip4 127.0.0.1, udp 4001, quic-v1
  // Each length byte counts what follows it: 0x26 is the 38-byte ID (6 bytes of prefix and 32 of
  // key), 0x0b the 11-byte address. The whole entry is 2 + 38 + 2 + 11 + 2 = 55 bytes, the 0x37
  // that precedes it in the answers below.
  const std::string peer_hex = "0a26" + id_hex + "120b" + addr_hex + "1801";  // CONNECTED
  auto with_peer = [&](pb::Message::Peer* p) {
    const base::Bytes id = base::testing::FromHex(id_hex);
    const base::Bytes addr = base::testing::FromHex(addr_hex);
    p->set_id(std::string(id.begin(), id.end()));
    p->add_addrs(std::string(addr.begin(), addr.end()));
    p->set_connection(pb::Message::CONNECTED);
  };
  auto message = [](pb::Message::MessageType type, std::string key) {
    pb::Message m;
    m.set_type(type);
    m.set_key(std::move(key));
    return m;
  };
  auto with_record = [](pb::Message m) {
    m.mutable_record()->set_key("/v/k");
    m.mutable_record()->set_value("hi");
    return m;
  };
  pb::Message find_answer = message(pb::Message::FIND_NODE, "key");
  with_peer(find_answer.add_closerpeers());
  pb::Message add_provider = message(pb::Message::ADD_PROVIDER, "key");
  with_peer(add_provider.add_providerpeers());
  // The record's length 0x0a covers a 4-byte key and a 2-byte value, each with a tag and a length
  // byte: 6 + 4 = 10.
  const std::string record_hex = "1a0a0a042f762f6b12026869";
  struct Case {
    const char* name;
    pb::Message msg;
    std::string hex;
  };
  // The first byte of each string is the frame length and must change with the payload. For the
  // find node answer it is 0x40: 2 bytes of type, 5 of key, 2 for the peer's tag and length, and
  // 55 of peer make 64. Put value has no type bytes, so its frame is 6 + 12 = 18, or 0x12, against
  // 0x14 for the get value answer.
  const Case cases[] = {
      {"ping", message(pb::Message::PING, ""), "020805"},
      {"find node", message(pb::Message::FIND_NODE, "key"), "07080412036b6579"},
      {"find node answer", find_answer, "40080412036b65794237" + peer_hex},
      {"get value", message(pb::Message::GET_VALUE, "/v/k"), "08080112042f762f6b"},
      {"get value answer", with_record(message(pb::Message::GET_VALUE, "/v/k")),
       "14080112042f762f6b" + record_hex},
      {"put value", with_record(message(pb::Message::PUT_VALUE, "/v/k")),
       "1212042f762f6b" + record_hex},
      {"add provider", add_provider, "40080212036b65794a37" + peer_hex},
      {"get providers", message(pb::Message::GET_PROVIDERS, "key"), "07080312036b6579"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Bytes wire = base::testing::FromHex(c.hex);
    // Comparing with handwritten bytes catches a change that writer and reader share, which a
    // round trip alone would miss.
    EXPECT_EQ(Framed(c.msg), wire);
    network::testing::BytesStream in(wire);
    circuitv2::DelimitedReader reader(in, kMaxMessageSize);
    pb::Message got;
    ASSERT_TRUE(ReadMessage(reader, got).has_value());
    // Compares serialized forms, which covers every field set in the case without listing them.
    EXPECT_EQ(got.SerializeAsString(), c.msg.SerializeAsString());
  }
  // The peer entry reads back as the ID and address it was written from.
  const std::vector<peer::AddrInfo> peers = PeersFromPb(find_answer.closerpeers());
  ASSERT_EQ(peers.size(), 1u);
  const auto id = peers[0].ID.Bytes();
  EXPECT_EQ(base::Bytes(id.begin(), id.end()), base::testing::FromHex(id_hex));
  ASSERT_EQ(peers[0].Addrs.size(), 1u);
  EXPECT_EQ(peers[0].Addrs[0].String(), "/ip4/127.0.0.1/udp/4001/quic-v1");
}

TEST(MessageTest, PeersFromPbDropsBadEntriesOnly) {
  const peer::ID id = peer::testing::NewNodeKey().id;
  google::protobuf::RepeatedPtrField<pb::Message::Peer> list;
  // The first entry has an unusable ID and must vanish whole. The second has a valid ID and a
  // broken address, so the peer stays and just the address goes.
  list.Add()->set_id("not a multihash");
  pb::Message::Peer* good = list.Add();
  good->set_id(base::AsString(id.Bytes()));
  good->add_addrs("\xff\xff garbage");
  const std::vector<peer::AddrInfo> peers = PeersFromPb(list);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].ID, id);
  EXPECT_TRUE(peers[0].Addrs.empty());
}

// Each case fills one field to its limit or one past it and passes through the real framing. An
// expected error is matched as a substring, so it shows that the intended check fired and not
// another one.
TEST(MessageTest, BoundsRefusedAtTheLimitPlusOne) {
  struct Case {
    const char* name;
    std::function<void(pb::Message&)> fill;
    const char* error;  // nullptr: accepted
  };
  // Builds a filler that adds `n` closer peers with `addrs` addresses each. The entries have no ID
  // and \"x\" stands as the address, which is enough because CheckMessage counts entries without
  // parsing them.
  auto peers = [](size_t n, size_t addrs) {
    return [n, addrs](pb::Message& m) {
      for (size_t i = 0; i < n; ++i) {
        pb::Message::Peer* p = m.add_closerpeers();
        for (size_t a = 0; a < addrs; ++a) p->add_addrs("x");
      }
    };
  };
  const Case cases[] = {
      {"largest key", [](pb::Message& m) { m.set_key(std::string(kMaxKeySize, 'k')); }, nullptr},
      {"key too long", [](pb::Message& m) { m.set_key(std::string(kMaxKeySize + 1, 'k')); },
       "key size of 513 exceeds 512"},
      {"record key too long",
       [](pb::Message& m) { m.mutable_record()->set_key(std::string(kMaxKeySize + 1, 'k')); },
       "record key size"},
      {"largest value",
       [](pb::Message& m) { m.mutable_record()->set_value(std::string(kMaxValueSize, 'v')); },
       nullptr},
      {"value too long",
       [](pb::Message& m) { m.mutable_record()->set_value(std::string(kMaxValueSize + 1, 'v')); },
       "record value size"},
      {"full peer list", peers(kMaxPeersPerMessage, kMaxAddrsPerPeer), nullptr},
      {"one peer too many", peers(kMaxPeersPerMessage + 1, 0), "closer peer count of 21"},
      {"one address too many", peers(1, kMaxAddrsPerPeer + 1), "peer address count of 17"},
      {"provider flood",
       [](pb::Message& m) {
         // `<=` adds one provider more than allowed: 21 for a limit of 20.
         for (size_t i = 0; i <= kMaxPeersPerMessage; ++i) m.add_providerpeers();
       },
       "provider peer count"},
      {"unknown type", [](pb::Message& m) { m.set_type(static_cast<pb::Message::MessageType>(9)); },
       "unknown message type 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::Message msg;
    // Set before `fill` runs, so the unknown type case can overwrite it with 9 while the others
    // keep a valid type and reach the size checks.
    msg.set_type(pb::Message::FIND_NODE);
    c.fill(msg);
    network::testing::BytesStream in(Framed(msg));
    // Even the longest value here, 16385 bytes, fits well inside a 65536-byte frame, so the
    // refusals come from CheckMessage and not from the reader's frame limit.
    circuitv2::DelimitedReader reader(in, kMaxMessageSize);
    pb::Message got;
    auto r = ReadMessage(reader, got);
    if (c.error == nullptr) {
      // gtest evaluates the streamed text only on failure, so `r.error()` is not touched when `r`
      // holds a success.
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().Message(), testing::HasSubstr(c.error));
    }
  }
}

TEST(MessageTest, OversizedFrameRefusedBeforeItsPayload) {
  // A length one past the maximum, then nothing: the reader must refuse on the length alone.
  base::Bytes frame = {0x81, 0x80, 0x04};  // 65537
  // The prefix is a varint with the low seven bits first: 1 + 0 * 128 + 4 * 16384 = 65537, against
  // a maximum of 65536.
  network::testing::BytesStream in(frame);
  circuitv2::DelimitedReader reader(in, kMaxMessageSize);
  pb::Message got;
  auto r = ReadMessage(reader, got);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), testing::HasSubstr("message too large"));
  // Three bytes are the prefix alone, so nothing was read beyond it.
  EXPECT_EQ(in.Consumed(), 3u);
}

}  // namespace
}  // namespace p2p::kademlia
