#include "p2p-stack/p2p/transport/quic/testing/node.h"

#include <gtest/gtest.h>

#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/p2p/transport/quicreuse/testing/conn_manager.h"

namespace p2p::quic::testing {

Node::Node(NodeOptions opts)
    : key(crypto::GenerateEd25519Key(crypto::SecureRandom)->priv),
      id(*peer::IDFromPrivateKey(*key)),
      sockets(quicreuse::testing::NewTestConnManager(std::move(opts.sockets))) {
  auto made = NewTransport(key, sockets, {}, std::move(opts.gater), std::move(opts.rcmgr),
                           std::move(opts.options));
  EXPECT_TRUE(made.has_value()) << made.error().Message();
  if (made) t = std::move(*made);
}

Node::~Node() {
  if (sockets) (void)sockets->Close();
}

multiaddr::Multiaddr Addr(std::string_view text) { return *multiaddr::Multiaddr::Parse(text); }

}  // namespace p2p::quic::testing
