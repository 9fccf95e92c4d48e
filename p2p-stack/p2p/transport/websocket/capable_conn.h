/*
 * Wraps a connection and forwards calls to it, changing one thing: the transport name in the
 * connection state. Streams, keys, addresses, scope and closing stay with the wrapped object,
 * whose ownership the wrapper shares.
 */
#pragma once

// capableConn: an upgraded connection that names "websocket" as its transport in its connection
// state; everything else is the wrapped connection's.
// Threading: as the wrapped connection.

#include <memory>

#include "p2p-stack/core/network/network.h"
#include "p2p-stack/core/network/transport.h"

namespace p2p::websocket {

// Also derives from network::ConnStat because statistics are looked up by dynamic_cast, as Stat
// does here; without that base the wrapper would hide the wrapped connection's figures from such a
// lookup.
class capableConn final : public network::CapableConn, public network::ConnStat {
 public:
  explicit capableConn(std::shared_ptr<network::CapableConn> conn) : conn_(std::move(conn)) {}

  [[nodiscard]] network::ConnectionState ConnState() const override {
    // Only this copy is changed, so the wrapped connection still reports its own transport name.
    network::ConnectionState state = conn_->ConnState();
    state.Transport = "websocket";
    return state;
  }
  [[nodiscard]] network::ConnStats Stat() const override {
    // The wrapped connection need not offer statistics; the cast is then null and a default
    // ConnStats is returned.
    const auto* stat = dynamic_cast<const network::ConnStat*>(conn_.get());
    return stat != nullptr ? stat->Stat() : network::ConnStats{};
  }

  base::Result<std::shared_ptr<network::MuxedStream>> AcceptStream() override {
    return conn_->AcceptStream();
  }
  base::Result<void> Close() override { return conn_->Close(); }
  base::Result<void> CloseWithError(network::ConnErrorCode code) override {
    return conn_->CloseWithError(code);
  }
  [[nodiscard]] bool IsClosed() const override { return conn_->IsClosed(); }
  base::Result<std::shared_ptr<network::MuxedStream>> OpenStream(
      const base::Context& ctx) override {
    return conn_->OpenStream(ctx);
  }
  [[nodiscard]] peer::ID LocalPeer() const override { return conn_->LocalPeer(); }
  [[nodiscard]] peer::ID RemotePeer() const override { return conn_->RemotePeer(); }
  [[nodiscard]] crypto::PubKeyPtr RemotePublicKey() const override {
    return conn_->RemotePublicKey();
  }
  [[nodiscard]] multiaddr::Multiaddr LocalMultiaddr() const override {
    return conn_->LocalMultiaddr();
  }
  [[nodiscard]] multiaddr::Multiaddr RemoteMultiaddr() const override {
    return conn_->RemoteMultiaddr();
  }
  [[nodiscard]] std::shared_ptr<network::ConnScope> Scope() const override {
    return conn_->Scope();
  }
  [[nodiscard]] network::Transport& Transport() const override { return conn_->Transport(); }

 private:
  // Set once and dereferenced without a check, so the constructor must be given a non-null
  // connection.
  const std::shared_ptr<network::CapableConn> conn_;
};

}  // namespace p2p::websocket
