/*
 * Joins the results of an upgrade into one connection object. Stream calls and the closed state go
 * to the multiplexed session, identities and the remote key come from the secure channel, and
 * addresses, statistics and protocol names are answered from values stored at construction.
 */
#pragma once

// An upgraded connection: the multiplexed session, the raw connection's addresses and the
// secure channel's identities. Closing it closes the session and ends its connection scope.

#include <memory>
#include <mutex>
#include <string>

#include "p2p-stack/core/network/network.h"
#include "p2p-stack/core/network/transport.h"

namespace p2p::upgrader {

class transportConn final : public network::CapableConn, public network::ConnStat {
 public:
  // The upgrader fills this with designated initialisers, which C++20 requires in declaration
  // order, so moving a field here means moving it there too.
  struct Parts {
    std::shared_ptr<network::MuxedConn> muxed;
    multiaddr::Multiaddr local;
    multiaddr::Multiaddr remote;
    // Kept beside the session because the peer IDs and the remote public key are read from it on
    // each call.
    std::shared_ptr<network::SecureConn> secure;
    // Not owned. Transport() dereferences it without a check, so the transport must outlive the
    // connection.
    network::Transport* transport = nullptr;
    // Null when the upgrade was given no scope; Scope() then returns null as well.
    std::shared_ptr<network::ConnManagementScope> scope;
    network::ConnStats stat;
    protocol::ID muxer;
    protocol::ID security;
    bool usedEarlyMuxerNegotiation = false;
  };
  explicit transportConn(Parts parts) : p_(std::move(parts)) {}

  base::Result<std::shared_ptr<network::MuxedStream>> AcceptStream() override {
    return p_.muxed->AcceptStream();
  }
  base::Result<void> Close() override;
  base::Result<void> CloseWithError(network::ConnErrorCode code) override;
  [[nodiscard]] network::ConnectionState ConnState() const override;
  [[nodiscard]] bool IsClosed() const override { return p_.muxed->IsClosed(); }
  [[nodiscard]] multiaddr::Multiaddr LocalMultiaddr() const override { return p_.local; }
  [[nodiscard]] peer::ID LocalPeer() const override { return p_.secure->LocalPeer(); }
  base::Result<std::shared_ptr<network::MuxedStream>> OpenStream(
      const base::Context& ctx) override {
    return p_.muxed->OpenStream(ctx);
  }
  [[nodiscard]] multiaddr::Multiaddr RemoteMultiaddr() const override { return p_.remote; }
  [[nodiscard]] peer::ID RemotePeer() const override { return p_.secure->RemotePeer(); }
  [[nodiscard]] crypto::PubKeyPtr RemotePublicKey() const override {
    return p_.secure->RemotePublicKey();
  }
  [[nodiscard]] std::shared_ptr<network::ConnScope> Scope() const override { return p_.scope; }
  [[nodiscard]] network::Transport& Transport() const override { return *p_.transport; }
  [[nodiscard]] network::ConnStats Stat() const override { return p_.stat; }

  // "<stream.Conn[transport] local (peer) <-> remote (peer)>"
  [[nodiscard]] std::string String() const;

 private:
  void EndScope();

  Parts p_;
  // Makes the class neither copyable nor movable, so a connection is shared by pointer.
  std::once_flag scope_done_;
};

}  // namespace p2p::upgrader
