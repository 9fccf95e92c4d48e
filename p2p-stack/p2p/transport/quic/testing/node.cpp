/*
 * Builds a complete QUIC transport for a test, with a fresh Ed25519 identity and its own socket
 * manager, and offers helpers to listen on it and exchange datagrams. Listeners opened through
 * ListenOn are remembered in the Node, whose destructor closes them before the sockets they run
 * on.
 */
#include "p2p-stack/p2p/transport/quic/testing/node.h"

#include <gtest/gtest.h>

#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/p2p/transport/quicreuse/testing/conn_manager.h"

namespace p2p::quic::testing {

Node::Node(NodeOptions opts)
    : key(crypto::GenerateEd25519Key(crypto::SecureRandom)->priv),
      id(*peer::IDFromPrivateKey(*key)),
      sockets(quicreuse::testing::NewTestConnManager(std::move(opts.sockets))) {
  // On failure the test is marked failed and `t` stays null, so ListenOn must not be used on this
  // node.
  auto made = NewTransport(key, sockets, {}, std::move(opts.gater), std::move(opts.rcmgr),
                           std::move(opts.options));
  EXPECT_TRUE(made.has_value()) << made.error().Message();
  if (made) t = std::move(*made);
}

Node::~Node() {
  // A listener closed by its test already answers with an error here.
  for (const auto& l : listeners) (void)l->Close();
  if (sockets) (void)sockets->Close();
}

// The text must be a valid multiaddr, as the parse result is dereferenced unchecked.
multiaddr::Multiaddr Addr(std::string_view text) { return *multiaddr::Multiaddr::Parse(text); }

// Each call starts a new ten-second limit.
base::Context Watchdog() { return base::WithTimeout(base::Background(), kWatchdog).first; }

std::shared_ptr<network::Listener> ListenOn(Node& n, std::string_view addr) {
  auto l = n.t->Listen(Addr(addr));
  EXPECT_TRUE(l.has_value()) << l.error().Message();
  if (!l) return nullptr;
  n.listeners.push_back(*l);
  return *l;
}

std::shared_ptr<network::Listener> ListenOnLoopback(Node& n) {
  return ListenOn(n, "/ip4/127.0.0.1/udp/0/quic-v1");
}

multiaddr::Multiaddr LoopbackAddrOf(const network::Listener& l) {
  const std::string at = l.Addr().Address;
  // The port is what follows the last colon, which also works for bracketed IPv6: "[::]:4001"
  // gives "4001". The host is dropped.
  return Addr("/ip4/127.0.0.1/udp/" + at.substr(at.rfind(':') + 1) + "/quic-v1");
}

void ExpectDatagramsBothWays(network::DatagramCapableConn& a, network::DatagramCapableConn& b) {
  base::Bytes payload(1200);
  // The pattern wraps modulo 256 (index 36 gives 252, index 37 gives 3), so shifted or truncated
  // payloads do not compare equal.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  for (auto [from, to] : {std::pair(&a, &b), std::pair(&b, &a)}) {
    EXPECT_EQ(from->MaxDatagramSize(), 1280);
    // A failed ASSERT leaves this helper only: the other direction is skipped and the calling test
    // goes on.
    ASSERT_TRUE(from->SendDatagram(payload).has_value());
    auto got = to->ReceiveDatagram(Watchdog());
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, payload);
  }
}

}  // namespace p2p::quic::testing
