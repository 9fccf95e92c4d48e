/*
 * Exercises the plaintext handshake and its framing over connected socket pairs. One test runs a
 * Transport on both ends; the others put a hand-built peer, a raw byte writer or a closed socket
 * on the far end, to reach cases that a Transport would not produce. Where both ends must act at
 * once, one of them runs in a background task. For the handshakes, an inner block ends that task's
 * scope before the results are examined.
 */
#include "p2p-stack/core/sec/insecure/insecure.h"

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/full_io.h"
#include "base/task.h"
#include "p2p-stack/core/network/testing/socket_conn.h"
#include "p2p-stack/core/peer/testing/node_key.h"
#include "p2p-stack/multiformats/varint.h"

namespace p2p::insecure {
namespace {

using namespace std::chrono_literals;
using network::testing::SocketConn;
using network::testing::TCPConnPair;
using ::testing::HasSubstr;

using SecureResult = base::Result<std::shared_ptr<network::SecureConn>>;

using Node = peer::testing::NodeKey;
constexpr auto NewNode = peer::testing::NewNodeKey;

std::shared_ptr<Transport> TransportOf(const Node& n) { return NewWithIdentity(kID, n.id, n.key); }

// Puts the same varint length in front of `body` that ReadFrame expects to find.
base::Bytes Framed(const std::string& body) {
  base::Bytes out;
  multiformats::AppendUvarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The Exchange a peer sends: `id` claimed, `key` presented, and `padding` bytes of a field
// nobody reads.
std::string ExchangeOf(const peer::ID& id, const crypto::PubKey& key, size_t padding = 0) {
  ::plaintext::pb::Exchange msg;
  msg.set_id(std::string(reinterpret_cast<const char*>(id.Bytes().data()), id.Bytes().size()));
  *msg.mutable_pubkey() = crypto::PublicKeyToProto(key).value();
  std::string out = msg.SerializeAsString();
  // The extra field is valid wire format, so the parser accepts it as an unknown field. Its tag is
  // 15 * 8 + 2 = 122, which fits in one byte, followed by the varint length and that many 'x'
  // bytes.
  if (padding > 0) {
    // Field 15, length-delimited.
    out.push_back(static_cast<char>(15 << 3 | 2));
    base::Bytes len;
    multiformats::AppendUvarint(len, padding);
    out.append(len.begin(), len.end());
    out.append(padding, 'x');
  }
  return out;
}

// A peer that sends `message` as it is and reads what we send.
void HandWrittenPeer(SocketConn& raw, base::ByteSpan message) {
  // EXPECT rather than ASSERT, so our message is still read when the write fails.
  EXPECT_TRUE(base::WriteFull(raw, message).has_value());
  // The text after << is evaluated only when the expectation fails, so error() is not called on a
  // good result.
  auto ours = ReadFrame(raw);
  EXPECT_TRUE(ours.has_value()) << ours.error().Message();
  if (ours) (void)ours->Release();
}

TEST(PlaintextTest, PeersLearnEachOtherAndBytesPassUnchanged) {
  const Node a_node = NewNode();
  const Node b_node = NewNode();
  auto [a, b] = TCPConnPair();
  // Both results start as errors, so a call that never assigned its result fails the assertions
  // instead of passing as a connection.
  SecureResult in = std::unexpected(base::Error("unset"));
  SecureResult out = std::unexpected(base::Error("unset"));
  {
    // The init-capture gives the task its own copy of `b`, while the results and nodes are
    // captured by reference and outlive the block.
    base::Task server([&, b = b](const base::Context&) {
      in = TransportOf(b_node)->SecureInbound(base::Background(), b, {});
    });
    // The dialling side names the peer it wants; the listening side passed an empty ID and learns
    // a_node's from the handshake.
    out = TransportOf(a_node)->SecureOutbound(base::Background(), a, b_node.id);
  }
  ASSERT_TRUE(in.has_value()) << in.error().Message();
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ((*in)->RemotePeer(), a_node.id);
  EXPECT_TRUE((*in)->RemotePublicKey()->Equals(*a_node.key->GetPublic()));
  EXPECT_EQ((*out)->RemotePeer(), b_node.id);
  EXPECT_EQ((*out)->LocalPeer(), a_node.id);
  EXPECT_EQ((*out)->ConnState().Security, "");
  EXPECT_EQ((*out)->ConnState().StreamMultiplexer, "");
  EXPECT_FALSE((*out)->ConnState().UsedEarlyMuxerNegotiation);

  // Zero and bytes above 0x7f are included so that any text handling or escaping on the way would
  // show.
  const base::Bytes data = {0x00, 0xff, 'h', 'i', 0x80};
  ASSERT_TRUE(base::WriteFull(**out, data).has_value());
  base::Bytes got(data.size());
  // Written through the secured side but read from the raw socket, so added framing or encryption
  // would make the bytes differ.
  ASSERT_TRUE(base::ReadFull(*b, got).has_value()) << "not on the raw connection as written";
  EXPECT_EQ(got, data);
}

TEST(PlaintextTest, RefusesPeersWhoseIDIsNotTheirsOrNotTheExpectedOne) {
  const Node us = NewNode();
  const Node them = NewNode();
  const Node other = NewNode();
  struct Case {
    const char* name;
    bool inbound;
    peer::ID expected;
    std::string sent;
    std::string error;
  };
  // The first two cases break the match between ID and key, the last two send a matching pair that
  // belongs to the wrong peer. In the second case the key does belong to the dialled peer and only
  // the claimed ID is foreign, so the error shows that the key check runs before the comparison
  // with `expected`.
  const Case cases[] = {
      {"inbound, an ID of another key",
       true,
       {},
       ExchangeOf(other.id, *them.key->GetPublic()),
       "remote peer id does not match public key. id=" + other.id.String() +
           " calculated_id=" + them.id.String()},
      {"outbound, an ID of another key", false, them.id,
       ExchangeOf(other.id, *them.key->GetPublic()),
       "remote peer id does not match public key. id=" + other.id.String() +
           " calculated_id=" + them.id.String()},
      {"inbound, not the expected peer", true, other.id,
       ExchangeOf(them.id, *them.key->GetPublic()),
       "remote peer sent unexpected peer ID. expected=" + other.id.String() +
           " received=" + them.id.String()},
      {"outbound, not the dialled peer", false, other.id,
       ExchangeOf(them.id, *them.key->GetPublic()),
       "remote peer sent unexpected peer ID. expected=" + other.id.String() +
           " received=" + them.id.String()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = TCPConnPair();
    // Declared outside the block because the task writes from it by reference.
    const base::Bytes framed = Framed(c.sent);
    SecureResult got = std::unexpected(base::Error("unset"));
    {
      base::Task peer([&, b = b](const base::Context&) { HandWrittenPeer(*b, framed); });
      got = c.inbound ? TransportOf(us)->SecureInbound(base::Background(), a, c.expected)
                      : TransportOf(us)->SecureOutbound(base::Background(), a, c.expected);
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_FALSE(a->IsClosed()) << "the caller closes a refused connection, not the channel";
  }
}

TEST(PlaintextTest, FrameLengthLimit) {
  struct Case {
    const char* name;
    uint64_t length;
    bool accepted;
  };
  // The limits are tested on both sides, 65,536 and 65,537. The value 2^40 has its low 32 bits all
  // zero, so a length cut to 32 bits would pass for an empty message.
  const Case cases[] = {
      {"empty message", 0, true},
      {"the largest", kMaxMessageSize, true},
      {"one past the largest", kMaxMessageSize + 1, false},
      {"far past", uint64_t{1} << 40, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = TCPConnPair();
    base::Bytes wire;
    multiformats::AppendUvarint(wire, c.length);
    const size_t prefix = wire.size();
    // Only the bytes after the prefix become 0x42. The body is capped at 65,536 bytes even when
    // more is announced, and three more bytes follow it: length 0 gives the prefix and three
    // bytes.
    wire.resize(prefix + std::min<uint64_t>(c.length, kMaxMessageSize) + 3, 0x42);
    base::Result<void> sent;
    // Runs beside the read because a body of this size may not fit into the socket's buffers, and
    // a write on this thread could then block for good.
    base::Task writer([&, b = b](const base::Context&) { sent = base::WriteFull(*b, wire); });
    auto frame = ReadFrame(*a);
    if (!c.accepted) {
      ASSERT_FALSE(frame.has_value());
      EXPECT_TRUE(frame.error().Is(ErrMessageTooLarge));
      EXPECT_EQ(frame.error().Message(), "message too large");
      // The body is still there: nothing after the prefix was read.
      uint8_t next = 0;
      ASSERT_TRUE(base::ReadFull(*a, std::span(&next, 1)).has_value());
      EXPECT_EQ(next, 0x42);
      (void)a->Close();
      // With our end closed, a writer still blocked on the unread body gets an error and its task
      // can end.
      continue;
    }
    ASSERT_TRUE(frame.has_value()) << frame.error().Message();
    EXPECT_EQ(frame->Len(), c.length);
    (void)frame->Release();
    // Exactly one frame: the bytes behind it are left unread.
    uint8_t rest[3];
    // These are the three bytes added past the body; had ReadFrame taken any of them, this read
    // would come up short.
    ASSERT_TRUE(base::ReadFull(*a, rest).has_value());
    EXPECT_EQ(rest[2], 0x42);
  }
}

TEST(PlaintextTest, AnExchangeOfTheLargestSizeIsTaken) {
  const Node us = NewNode();
  const Node them = NewNode();
  // Measured without padding first, because the padding has to fill exactly what is left. If this
  // were 80 bytes, the padding would be 65,536 - 80 - 4 = 65,452, and lengths from 16,384 to
  // 2,097,151 take three varint bytes.
  const std::string plain = ExchangeOf(them.id, *them.key->GetPublic());
  // Tag and a three-byte length ahead of the padding.
  const std::string padded =
      ExchangeOf(them.id, *them.key->GetPublic(), kMaxMessageSize - plain.size() - 4);
  // Guards that arithmetic: a message of another size would no longer test the limit itself.
  ASSERT_EQ(padded.size(), kMaxMessageSize);
  auto [a, b] = TCPConnPair();
  const base::Bytes framed = Framed(padded);
  SecureResult got = std::unexpected(base::Error("unset"));
  {
    base::Task peer([&, b = b](const base::Context&) { HandWrittenPeer(*b, framed); });
    got = TransportOf(us)->SecureInbound(base::Background(), a, them.id);
  }
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ((*got)->RemotePeer(), them.id);
}

TEST(PlaintextTest, APeerThatClosesFirstEndsTheHandshakeWithTheReadError) {
  const Node us = NewNode();
  auto [a, b] = TCPConnPair();
  ASSERT_TRUE(b->Close().has_value());
  auto got = TransportOf(us)->SecureOutbound(base::Background(), a, NewNode().id);
  ASSERT_FALSE(got.has_value());
  // Our own write may succeed or fail against a closed peer. The handshake looks at the read's
  // result first, so the end of the stream is what the caller sees.
  EXPECT_TRUE(got.error().Is(base::kEOF)) << got.error().Message();
}

}  // namespace
}  // namespace p2p::insecure
