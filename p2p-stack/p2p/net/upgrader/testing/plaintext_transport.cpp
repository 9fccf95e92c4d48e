/*
 * Runs a minimal handshake that exchanges peer IDs and wraps the raw connection in one that
 * reports them. Exchange does the work for both directions, and the resulting PlaintextConn passes
 * traffic on through ConnOverRaw, unencrypted. The IDs are taken as sent, with no proof of a key
 * behind them.
 */
#include "p2p-stack/p2p/net/upgrader/testing/plaintext_transport.h"

#include <array>

#include <fmt/format.h>

#include "base/full_io.h"
#include "p2p-stack/core/network/conn_over_raw.h"

namespace p2p::upgrader::testing {

namespace {

class PlaintextConn final : public network::ConnOverRaw {
 public:
  PlaintextConn(std::shared_ptr<network::RawConn> raw, peer::ID local, peer::ID remote,
                protocol::ID security, protocol::ID early_muxer)
      : ConnOverRaw(std::move(raw)),
        local_(std::move(local)),
        remote_(std::move(remote)),
        security_(std::move(security)),
        early_muxer_(std::move(early_muxer)) {}

  network::ConnectionState ConnState() const override {
    return {.StreamMultiplexer = early_muxer_,
            .Security = security_,
            .Transport = "",
            .UsedEarlyMuxerNegotiation = !early_muxer_.empty()};
  }
  peer::ID LocalPeer() const override { return local_; }
  peer::ID RemotePeer() const override { return remote_; }
  // The handshake carries no key, so callers must cope with null.
  crypto::PubKeyPtr RemotePublicKey() const override { return nullptr; }

 private:
  peer::ID local_;
  peer::ID remote_;
  protocol::ID security_;
  protocol::ID early_muxer_;
};

// Writes before it reads, on both sides, so the connection must take the short hello without
// waiting for the other end to read it.
base::Result<peer::ID> Exchange(network::RawConn& conn, const peer::ID& local,
                                const peer::ID& expected) {
  // The length goes in one byte, so an ID may have at most 255 bytes. A three-byte ID 0A 0B 0C is
  // sent as 03 0A 0B 0C.
  base::Bytes hello = {static_cast<uint8_t>(local.Bytes().size())};
  hello.insert(hello.end(), local.Bytes().begin(), local.Bytes().end());
  if (auto w = conn.Write(hello); !w) return std::unexpected(w.error());
  std::array<uint8_t, 1> len{};
  if (auto r = base::ReadFull(conn, len); !r) return std::unexpected(r.error());
  base::Bytes id(len[0]);
  if (auto r = base::ReadFull(conn, id); !r) return std::unexpected(r.error());
  peer::ID remote = peer::ID::FromBytes(id);
  // An empty expected ID accepts whichever peer answers. On a mismatch the other side has already
  // been sent our ID.
  if (!expected.Empty() && remote != expected) {
    return std::unexpected(base::Error("peer id mismatch"));
  }
  return remote;
}

}  // namespace

base::Result<std::shared_ptr<network::SecureConn>> PlaintextTransport::SecureInbound(
    const base::Context& /*ctx*/, std::shared_ptr<network::RawConn> conn,
    const peer::ID& expected) {
  // The connection is only borrowed here and moved into the result after the exchange succeeds.
  // The context isn't consulted, so cancelling it doesn't interrupt the reads.
  auto remote = Exchange(*conn, local_, expected);
  if (!remote) return std::unexpected(remote.error());
  return std::make_shared<PlaintextConn>(std::move(conn), local_, *remote, id_, early_muxer_);
}

base::Result<std::shared_ptr<network::SecureConn>> PlaintextTransport::SecureOutbound(
    const base::Context& ctx, std::shared_ptr<network::RawConn> conn, const peer::ID& expected) {
  // Both ends send and read in the same order, so the dialing side needs no code of its own.
  return SecureInbound(ctx, std::move(conn), expected);
}

}  // namespace p2p::upgrader::testing
