#pragma once

// Test doubles around the upgrader: an insecure secure channel that only swaps peer IDs in the
// clear, and a transport that owns nothing.

#include <memory>
#include <string>

#include "p2p-stack/core/network/transport.h"

namespace p2p::upgrader::testing {

// Each side sends its ID (one length byte, the bytes) and reads the other's. With
// `early_muxer` set, the channel reports that multiplexer as chosen during its handshake.
class PlaintextTransport final : public network::SecureTransport {
 public:
  PlaintextTransport(peer::ID local, protocol::ID id, protocol::ID early_muxer = {})
      : local_(std::move(local)), id_(std::move(id)), early_muxer_(std::move(early_muxer)) {}

  protocol::ID ID() const override { return id_; }
  base::Result<std::shared_ptr<network::SecureConn>> SecureInbound(
      const base::Context& ctx, std::shared_ptr<network::RawConn> conn,
      const peer::ID& expected) override;
  base::Result<std::shared_ptr<network::SecureConn>> SecureOutbound(
      const base::Context& ctx, std::shared_ptr<network::RawConn> conn,
      const peer::ID& expected) override;

 private:
  peer::ID local_;
  protocol::ID id_;
  protocol::ID early_muxer_;
};

// Dials and listens nowhere; with `proxy`, it stands for a relay's circuit transport.
class NullTransport final : public network::Transport {
 public:
  explicit NullTransport(bool proxy = false) : proxy_(proxy) {}
  bool CanDial(const multiaddr::Multiaddr&) const override { return false; }
  base::Result<std::shared_ptr<network::CapableConn>> Dial(const base::Context&,
                                                           const multiaddr::Multiaddr&,
                                                           const peer::ID&) override {
    return std::unexpected(base::Error("cannot dial"));
  }
  base::Result<std::shared_ptr<network::Listener>> Listen(const multiaddr::Multiaddr&) override {
    return std::unexpected(base::Error("cannot listen"));
  }
  std::vector<int> Protocols() const override { return {}; }
  bool Proxy() const override { return proxy_; }

 private:
  bool proxy_;
};

}  // namespace p2p::upgrader::testing
