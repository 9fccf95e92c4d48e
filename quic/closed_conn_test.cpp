/*
 * Checks when a locally closed connection answers late packets and where those answers go. The
 * send callback records its calls instead of touching a socket, so the tests can tell which packet
 * caused an answer. One test feeds numbered packets in sequence, the other has several threads
 * share the counter.
 */
#include "quic/closed_conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "quic/udp_socket.h"

namespace quic {
namespace {

// The interface index 7 is an arbitrary marker that the tests look for in the answers; the local
// address has port 0 because only the remote port varies.
receivedPacket PacketFrom(const char* ip, uint16_t port) {
  receivedPacket p;
  p.remote_addr = *base::Endpoint::FromIP(ip, port);
  p.info.addr = *base::Endpoint::FromIP("10.0.0.1", 0);
  p.info.if_index = 7;
  return p;
}

TEST(ClosedLocalConnTest, RetransmitsOnPowersOfTwo) {
  std::vector<std::string> sent_to;
  std::vector<uint32_t> if_indexes;
  closedLocalConn conn(
      [&](const base::Endpoint& addr, const PacketInfo& info) {
        sent_to.push_back(addr.String());
        if_indexes.push_back(info.if_index);
      },
      utils::Logger());
  std::vector<int> answered;
  for (int n = 1; n <= 20; ++n) {
    const size_t before = sent_to.size();
    conn.handlePacket(PacketFrom("192.0.2.1", static_cast<uint16_t>(4000 + n)));
    if (sent_to.size() != before) answered.push_back(n);
  }
  EXPECT_EQ(answered, (std::vector<int>{1, 2, 4, 8, 16}));
  // Each answer goes to the sender of the packet that triggered it, via its arrival interface.
  EXPECT_EQ(sent_to, (std::vector<std::string>{"192.0.2.1:4001", "192.0.2.1:4002", "192.0.2.1:4004",
                                               "192.0.2.1:4008", "192.0.2.1:4016"}));
  EXPECT_EQ(if_indexes, (std::vector<uint32_t>(5, 7)));
  // Neither call sends anything or resets the counter: the next packet is number 21, whereas a
  // restarted count would make it number 1 and have it answered.
  conn.destroy(base::Error("x"));
  conn.closeWithTransportError(qerr::TransportErrorCode::kNoError);
  conn.handlePacket(PacketFrom("192.0.2.1", 5000));  // the 21st: still counted, not answered
  EXPECT_EQ(sent_to.size(), 5u);
}

TEST(ClosedLocalConnTest, ConcurrentPacketsStillAnswerExactlyThePowersOfTwo) {
  // Atomic because the callback runs on whichever thread drew a power of two, and two of them may
  // do so at once.
  std::atomic<int> sends{0};
  closedLocalConn conn([&](const base::Endpoint&, const PacketInfo&) { ++sends; }, utils::Logger());
  constexpr int kThreads = 8;
  constexpr int kPerThread = 512;  // 4096 packets in all: answers at 1, 2, 4, …, 4096
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) conn.handlePacket(PacketFrom("::1", 443));
    });
  }
  for (std::thread& t : threads) t.join();
  // The powers from 2^0 to 2^12 make 13 answers. A lost or doubled increment could skip or repeat
  // one of them.
  EXPECT_EQ(sends.load(), 13);
}

}  // namespace
}  // namespace quic
