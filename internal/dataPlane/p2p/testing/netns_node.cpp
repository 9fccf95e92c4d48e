/*
 * Builds a QUIC host from the stack's plain test config inside a given namespace. The identity key
 * is returned with it, so a test can later start another node as the same peer.
 */
#include "internal/dataPlane/p2p/testing/netns_node.h"

#include "p2p-stack/config/testing/node.h"

namespace zerla::p2p::testing {

base::Result<NetnsNode> NewNetnsNode(base::testing::NetnsFixture& netns, const std::string& ns,
                                     const std::string& listen, bool relay_transport,
                                     ::p2p::crypto::PrivKeyPtr key) {
  auto addr = ::p2p::multiaddr::Multiaddr::Parse(listen);
  if (!addr) return std::unexpected(addr.error());
  ::p2p::config::Config cfg = ::p2p::config::testing::PlainConfig({*addr});
  cfg.Transports = {::p2p::config::testing::QUICTransport()};
  cfg.Relay = relay_transport;
  // A null key leaves the identity that came with the config.
  if (key) cfg.PeerKey = std::move(key);
  NetnsNode node{.host = nullptr, .key = cfg.PeerKey};
  // Holds an error until the callback assigns the real result.
  base::Result<std::shared_ptr<::p2p::host::Host>> built =
      std::unexpected(base::Error("not built"));
  auto ran = netns.Run(ns, [&] { built = cfg.NewNode(); });
  // The two checks differ: ran tells whether the namespace could run the callback, built whether
  // the node came up.
  if (!ran) return std::unexpected(ran.error());
  if (!built) return std::unexpected(built.error());
  node.host = *built;
  return node;
}

}  // namespace zerla::p2p::testing
