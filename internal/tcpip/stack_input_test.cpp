// Packets a peer may send on purpose or by fault, against a stack with a live connection: each
// is dropped or refused and counted, the connection keeps working, and nothing grows past its
// bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/random.h"
#include "internal/tcpip/stack.h"
#include "internal/tcpip/testing/raw_peer.h"

namespace zerla::tcpip {
namespace {

using testing::RawPeer;

// Works on its own copy and recomputes no checksum, so an edit to the IPv4 header leaves that
// header's checksum stale too.
base::Bytes WithByte(base::Bytes p, size_t at, uint8_t value) {
  p[at] = value;
  return p;
}

// Sets the IPv4 header checksum again after an edit.
void FixIpChecksum(base::Bytes& p) {
  // The sum is taken with its own field at zero. The TCP checksum is left as it was.
  p[10] = p[11] = 0;
  base::StoreUint16(std::span(p).subspan(10), Checksum(std::span(p).first(20)));
}

// Hands `packets` over at the pace the stack takes them, as a link would, reading what it
// answers, so that each is handled rather than dropped at a full queue.
void SendPaced(RawPeer& peer, const std::vector<base::Bytes>& packets) {
  // Well below the default inbound queue of 256 packets, so a batch fits even if the task has
  // taken none of it yet.
  constexpr size_t kBatch = 64;
  for (size_t i = 0; i < packets.size(); i += kBatch) {
    // The last batch may be smaller: 10,000 packets make 156 batches of 64 and one of 16. Packets
    // must be within the MTU, because oversized ones are not queued, never count as handled and
    // would keep the wait below from ending.
    const uint64_t target = peer.stack().GetStats().handled + std::min(kBatch, packets.size() - i);
    for (size_t j = i; j < std::min(i + kBatch, packets.size()); ++j) {
      (void)peer.stack().Write(packets[j]);
    }
    // Reading while waiting also empties the outbound queue, so the answers do not pile up there.
    while (peer.stack().GetStats().handled < target) {
      (void)peer.Next(base::milliseconds(1));
    }
  }
  while (peer.Next(base::milliseconds(20))) {
  }
}

// The live connection still carries data both ways after the bad input.
void ExpectStillWorking(RawPeer& peer, Conn& conn) {
  const std::string data = "still here";
  peer.SendTcp(peer.local_port, peer.seq, peer.ack, kAck | kPsh, base::AsSpan(data));
  // `peer.seq` and `peer.ack` are the next numbers each side expects. They move by the 10 bytes of
  // `data` in each direction, so a later case starts from the right place.
  peer.seq += data.size();
  uint8_t buf[64];
  auto n = conn.Read(buf, std::nullopt);
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(base::AsString(std::span(buf).first(*n)), data);
  ASSERT_TRUE(conn.Write(base::AsSpan(data), std::nullopt).has_value());
  // Whatever the bad input drew (ACKs, RSTs) comes first; then our data.
  for (;;) {
    auto sent = peer.Next();
    ASSERT_TRUE(sent.has_value()) << "the connection sends nothing";
    if (sent->payload.empty()) continue;
    EXPECT_EQ(base::AsString(sent->payload), data);
    EXPECT_EQ(sent->tcp.ack, peer.seq);
    peer.ack += data.size();
    // Acknowledging our data leaves nothing outstanding that could be retransmitted into the next
    // case.
    peer.SendTcp(peer.local_port, peer.seq, peer.ack, kAck);
    break;
  }
}

// All cases run in order against one connection and one set of counters, so each is judged by how
// much its counter grew.
TEST(StackInputTest, BadPacketsAreDroppedAndCounted) {
  Options options;
  // Small enough that most of the 1 MiB sent out of order lies beyond the window.
  options.limits.receive_buffer = 64 * 1024;
  RawPeer peer(options);
  auto listener = peer.stack().Listen("", 443);
  ASSERT_TRUE(listener.has_value());
  auto conn = peer.Dial();
  ASSERT_NE(conn, nullptr);
  // Built anew on each call, because the check after each case advances the sequence numbers.
  auto good = [&] {
    return peer.Segment(peer.local_port, peer.seq, peer.ack, kAck, base::AsSpan("payload"));
  };
  // A fixed seed gives the same ports and sequence numbers on every run.
  base::SeededRandom random(3);

  struct Case {
    const char* name;
    std::function<void()> send;
    uint64_t Stats::*counter;
    uint64_t at_least;
  };
  const Case cases[] = {
      {"bad IPv4 checksum", [&] { peer.Send(WithByte(good(), 10, 0x00)); }, &Stats::malformed, 1},
      {"bad TCP checksum", [&] { peer.Send(WithByte(good(), 45, 'P')); }, &Stats::malformed, 1},
      {"short IPv4 header",
       [&] {
         auto p = good();
         p.resize(12);
         peer.Send(p);
       },
       &Stats::malformed, 1},
      {"total length past the packet", [&] { peer.Send(WithByte(good(), 3, 0xff)); },
       &Stats::malformed, 1},
      {"short TCP header",
       [&] {
         auto p = good();
         p.resize(30);
         // The total length is made to agree with the cut and the header checksum is renewed, so
         // the packet gets past the IPv4 checks with 10 bytes of TCP, half a minimal header.
         p[3] = 30;
         FixIpChecksum(p);
         peer.Send(p);
       },
       &Stats::malformed, 1},
      {"data offset past the end", [&] { peer.Send(WithByte(good(), 32, 0xf0)); },
       &Stats::malformed, 1},
      {"IPv4 options", [&] { peer.Send(WithByte(good(), 0, 0x46)); }, &Stats::malformed, 1},
      {"not IPv4", [&] { peer.Send(WithByte(good(), 0, 0x65)); }, &Stats::malformed, 1},
      {"fragment",
       [&] {
         auto p = good();
         p[6] = 0x20;  // more fragments
         // With a valid checksum the packet counts as a fragment and not as malformed.
         FixIpChecksum(p);
         peer.Send(p);
       },
       &Stats::fragments, 1},
      {"longer than the MTU", [&] { peer.Send(base::Bytes(1281, 0x45)); }, &Stats::oversized, 1},
      {"RST outside the window",
       [&] { peer.SendTcp(peer.local_port, peer.seq + 1'000'000, 0, kRst); }, &Stats::out_of_window,
       1},
      {"RST inside the window but not at its edge draws a challenge ACK",
       [&] { peer.SendTcp(peer.local_port, peer.seq + 10, 0, kRst); }, &Stats::challenge_acks, 1},
      {"SYN on the live connection draws a challenge ACK",
       [&] { peer.SendTcp(peer.local_port, peer.seq, 0, kSyn); }, &Stats::challenge_acks, 1},
      {"ACK of what was never sent",
       [&] { peer.SendTcp(peer.local_port, peer.seq, peer.ack + 5000, kAck); }, &Stats::resets_sent,
       0},
      {"segment for no connection is reset",
       [&] { peer.SendTcp(9999, 1, 1, kAck, {}, 65535, 1234); }, &Stats::resets_sent, 1},
      {"10,000 SYNs from random ports",
       [&] {
         std::vector<base::Bytes> flood;
         for (int i = 0; i < 10000; ++i) {
           // Ports can repeat. With 64 half-open connections allowed and the oldest dropped for a
           // new one, about 9,936 drops are expected; the bound of 9,000 leaves room for repeats.
           auto port = static_cast<uint16_t>(1024 + random.Uint64n(60000));
           flood.push_back(peer.Segment(443, random.Uint32(), 0, kSyn, {}, 65535, port));
         }
         SendPaced(peer, flood);
       },
       &Stats::half_open_dropped, 9000},
      {"1 MiB out of order",
       [&] {
         const std::string chunk(1000, 'o');
         std::vector<base::Bytes> pieces;
         // Starting at 1000 leaves a gap at the front, so none of this can be delivered. Of the
         // 1,049 pieces at most 65 start within the 64 KiB window, and the other 984 cover the 900
         // required.
         for (uint32_t off = 1000; off < 1024 * 1024 + 1000; off += 1000) {
           pieces.push_back(
               peer.Segment(peer.local_port, peer.seq + off, peer.ack, kAck, base::AsSpan(chunk)));
         }
         SendPaced(peer, pieces);
       },
       &Stats::out_of_window, 900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stats before = peer.stack().GetStats();
    c.send();
    Stats after = peer.stack().GetStats();
    EXPECT_GE(after.*c.counter - before.*c.counter, c.at_least);
    EXPECT_LE(after.connections, options.limits.connections);
    // One connection's buffers, the half-open ones hold none.
    EXPECT_LE(after.buffered, options.limits.receive_buffer + options.limits.send_buffer);
    // Drains the remaining replies so that they do not run into the next check.
    while (peer.Next(base::milliseconds(20))) {
    }
    ExpectStillWorking(peer, *conn);
  }
}

}  // namespace
}  // namespace zerla::tcpip
