/*
 * Builds TLS-secured connections for one node key. The factory derives the peer ID and certificate
 * identity once, and every handshake then starts from a fresh config made by that identity for the
 * expected peer. Both directions offer the same protocol list, but the accepting side also
 * installs a callback that narrows the list to one multiplexer after seeing the client's offer. On
 * failure the raw connection is closed here, so the caller gets only the error.
 */
#include "p2p-stack/p2p/security/tls/transport.h"

#include <algorithm>
#include <utility>

#include "p2p-stack/core/network/peer_status_log.h"
#include "p2p-stack/p2p/security/tls/conn.h"

namespace p2p::tls {

using ::quic::handshake::ClientHelloInfo;
using ::quic::handshake::TLSConfig;

base::Result<std::shared_ptr<Transport>> New(protocol::ID id, crypto::PrivKeyPtr key,
                                             const std::vector<upgrader::StreamMuxer>& muxers) {
  // The key must not be null. Both the peer ID and the identity are derived from it before it is
  // moved into the transport.
  auto local_peer = peer::IDFromPrivateKey(*key);
  if (!local_peer) return std::unexpected(local_peer.error());
  auto identity = NewIdentity(*key);
  if (!identity) return std::unexpected(identity.error());
  protocol::IDs ids;
  for (const upgrader::StreamMuxer& m : muxers) ids.push_back(m.ID);
  return std::shared_ptr<Transport>(new Transport(std::move(*identity), std::move(*local_peer),
                                                  std::move(key), std::move(ids), std::move(id)));
}

Transport::Transport(tls::Identity identity, peer::ID local_peer, crypto::PrivKeyPtr priv_key,
                     protocol::IDs muxers, protocol::ID protocol_id)
    : identity_(std::move(identity)),
      local_peer_(std::move(local_peer)),
      priv_key_(std::move(priv_key)),
      muxers_(std::move(muxers)),
      protocol_id_(std::move(protocol_id)) {}

std::vector<std::string> Transport::ALPNList() const {
  // Muxers {"/a/1", "/b/1"} give {"/a/1", "/b/1", kALPN}; with no muxers the list is kALPN alone,
  // so it is never empty.
  std::vector<std::string> protos(muxers_.begin(), muxers_.end());
  protos.emplace_back(kALPN);
  return protos;
}

base::Result<std::shared_ptr<network::SecureConn>> Transport::SecureInbound(
    const base::Context& ctx, std::shared_ptr<network::RawConn> raw, const peer::ID& expected) {
  PeerConfig config = identity_.ConfigForPeer(expected);
  // The list must be set before the lambda below is built, because its capture copies the config
  // at that moment. The copy therefore holds the list but not the callback itself, and it shares
  // nothing with the config moved into the handshake.
  config.Config.NextProtos = ALPNList();
  // The client's preference wins: the first multiplexer it offers that we have is the only one
  // we answer with.
  config.Config.GetConfigForClient =
      [chosen = config.Config,
       muxers = muxers_](ClientHelloInfo& info) -> base::Result<std::optional<TLSConfig>> {
    for (const std::string& proto : info.SupportedProtos) {
      if (std::find(muxers.begin(), muxers.end(), proto) == muxers.end()) continue;
      TLSConfig one = chosen;
      one.NextProtos = {proto};
      return one;
    }
    // No replacement config: the full list from ALPNList stays in force, so a client offering only
    // kALPN can still agree on it.
    return std::nullopt;
  };
  auto secured = conn::Handshake(ctx, raw, local_peer_, std::move(config), /*server=*/true);
  if (!secured) {
    network::LogHandshakeFailure(*raw, expected, "tls", secured.error());
    (void)raw->Close();
    return std::unexpected(secured.error());
  }
  return *secured;
}

base::Result<std::shared_ptr<network::SecureConn>> Transport::SecureOutbound(
    const base::Context& ctx, std::shared_ptr<network::RawConn> raw, const peer::ID& expected) {
  PeerConfig config = identity_.ConfigForPeer(expected);
  config.Config.NextProtos = ALPNList();
  auto secured = conn::Handshake(ctx, raw, local_peer_, std::move(config), /*server=*/false);
  if (!secured) {
    (void)raw->Close();
    return std::unexpected(secured.error());
  }
  return *secured;
}

}  // namespace p2p::tls
