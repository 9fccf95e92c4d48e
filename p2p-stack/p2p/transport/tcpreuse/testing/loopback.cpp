/*
 * Makes real loopback connections for tests and checks how they end, reporting failures through
 * EXPECT so that a helper can still return a value.
 */
#include "p2p-stack/p2p/transport/tcpreuse/testing/loopback.h"

#include <gtest/gtest.h>

#include "p2p-stack/core/network/net_addr.h"

namespace p2p::tcpreuse::testing {

std::shared_ptr<network::TcpConn> ConnectTo(const network::NetAddr& addr) {
  auto bound = network::ParseHostPort(addr.Address);
  EXPECT_TRUE(bound.has_value()) << addr.Address;
  if (!bound) return nullptr;
  auto conn =
      network::DialTcp(base::Background(), *base::Endpoint::FromIP("127.0.0.1", bound->Port()));
  EXPECT_TRUE(conn.has_value()) << conn.error();
  return conn.value_or(nullptr);
}

TcpPair NewTcpPair() {
  // Port 0 lets the system pick a free port, which Addr() then passes to ConnectTo.
  auto listener = network::ListenTcp(*base::Endpoint::FromIP("127.0.0.1", 0));
  EXPECT_TRUE(listener.has_value()) << listener.error();
  if (!listener) return {};
  TcpPair pair;
  // One thread can dial first and accept afterwards, because the kernel completes the handshake
  // from the listen backlog.
  pair.dialled = ConnectTo((*listener)->Addr());
  auto accepted = (*listener)->Accept();
  EXPECT_TRUE(accepted.has_value()) << accepted.error();
  pair.accepted = accepted.value_or(nullptr);
  return pair;
}

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

bool ClosedByPeer(network::RawConn& conn, base::Duration watchdog) {
  (void)conn.SetReadDeadline(base::Time::clock::now() + watchdog);
  std::vector<uint8_t> buf(256);
  // The deadline is one absolute time, so a peer that keeps sending cannot extend the wait.
  while (true) {
    auto n = conn.Read(buf);
    if (n) continue;
    return !n.error().IsTimeout();
  }
}

}  // namespace p2p::tcpreuse::testing
