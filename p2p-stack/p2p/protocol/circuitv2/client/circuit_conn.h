/*
 * Forwards a connection's calls to one shared upgraded connection and substitutes its own answer
 * for ConnState. It adds no lock and no state besides that pointer, so closing and stream handling
 * behave as the wrapped object makes them. Statistics go through a runtime cast, because they
 * belong to a separate interface.
 */
#pragma once

// An upgraded outbound circuit as the swarm sees it: it reports transport "p2p-circuit" with no
// security or multiplexer names, so that nothing mistakes it for a direct connection; every other
// operation is the upgraded connection's.

#include <memory>
#include <utility>

#include "p2p-stack/core/network/transport.h"

namespace p2p::client {

class circuitConn final : public network::CapableConn, public network::ConnStat {
 public:
  explicit circuitConn(std::shared_ptr<network::CapableConn> upgraded)
      : upgraded_(std::move(upgraded)) {}

  base::Result<std::shared_ptr<network::MuxedStream>> AcceptStream() override {
    return upgraded_->AcceptStream();
  }
  base::Result<void> Close() override { return upgraded_->Close(); }
  base::Result<void> CloseWithError(network::ConnErrorCode code) override {
    return upgraded_->CloseWithError(code);
  }
  [[nodiscard]] bool IsClosed() const override { return upgraded_->IsClosed(); }
  base::Result<std::shared_ptr<network::MuxedStream>> OpenStream(
      const base::Context& ctx) override {
    return upgraded_->OpenStream(ctx);
  }
  // Built afresh on each call and never merged with the wrapped connection's state, so fields
  // other than Transport keep their defaults.
  [[nodiscard]] network::ConnectionState ConnState() const override {
    network::ConnectionState state;
    state.Transport = "p2p-circuit";
    return state;
  }
  [[nodiscard]] peer::ID LocalPeer() const override { return upgraded_->LocalPeer(); }
  [[nodiscard]] peer::ID RemotePeer() const override { return upgraded_->RemotePeer(); }
  [[nodiscard]] crypto::PubKeyPtr RemotePublicKey() const override {
    return upgraded_->RemotePublicKey();
  }
  [[nodiscard]] multiaddr::Multiaddr LocalMultiaddr() const override {
    return upgraded_->LocalMultiaddr();
  }
  [[nodiscard]] multiaddr::Multiaddr RemoteMultiaddr() const override {
    return upgraded_->RemoteMultiaddr();
  }
  [[nodiscard]] std::shared_ptr<network::ConnScope> Scope() const override {
    return upgraded_->Scope();
  }
  [[nodiscard]] network::Transport& Transport() const override { return upgraded_->Transport(); }
  // The wrapped object is held as a CapableConn, so its ConnStat side has to be looked up at run
  // time; one without it yields default-constructed stats instead of an error.
  [[nodiscard]] network::ConnStats Stat() const override {
    const auto* stat = dynamic_cast<const network::ConnStat*>(upgraded_.get());
    return stat ? stat->Stat() : network::ConnStats{};
  }

 private:
  // Must not be null, since the forwarding methods dereference it unchecked. Shared ownership
  // keeps the wrapped connection alive as long as this wrapper.
  const std::shared_ptr<network::CapableConn> upgraded_;
};

}  // namespace p2p::client
