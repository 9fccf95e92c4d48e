#include "p2p-stack/p2p/security/tls/conn.h"

#include <utility>

#include "p2p-stack/p2p/security/handshake/bounded.h"

namespace p2p::tls {

conn::conn(std::shared_ptr<network::RawConn> raw, peer::ID local_peer)
    : ConnOverRaw(std::move(raw)), stream_(*raw_), local_peer_(std::move(local_peer)) {}

base::Result<std::shared_ptr<conn>> conn::Handshake(const base::Context& ctx,
                                                    std::shared_ptr<network::RawConn> raw,
                                                    peer::ID local_peer, PeerConfig config,
                                                    bool server) {
  std::shared_ptr<conn> c(new conn(raw, std::move(local_peer)));
  auto ok = handshake::RunBounded(ctx, *raw, "TLS handshake", [&]() -> base::Result<void> {
    auto tls = server ? ::quic::handshake::tlsStreamConn::NewServer(config.Config, c->stream_)
                      : ::quic::handshake::tlsStreamConn::NewClient(config.Config, c->stream_);
    if (!tls) return std::unexpected(tls.error());
    c->tls_ = std::move(*tls);
    if (auto done = c->tls_->Handshake(ctx); !done) return done;
    // The check has run and closed the queue; a key is there exactly when it accepted the peer.
    auto key = config.Keys->TryPop();
    if (!key)
      return std::unexpected(base::Error("pellarin tls BUG: expected remote pub key to be set"));
    auto remote = peer::IDFromPublicKey(**key);
    if (!remote) return std::unexpected(remote.error());
    c->remote_pub_key_ = std::move(*key);
    c->remote_peer_ = std::move(*remote);
    std::string muxer = c->tls_->ConnectionState().NegotiatedProtocol;
    // The ALPN of a peer that leaves the multiplexer to a later negotiation.
    if (muxer == kALPN) muxer.clear();
    c->connection_state_.UsedEarlyMuxerNegotiation = !muxer.empty();
    c->connection_state_.StreamMultiplexer = std::move(muxer);
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return c;
}

base::Result<void> conn::Close() {
  // The peer learns of a clean end when the write side is free; the raw close ends both anyway.
  (void)tls_->CloseWrite();
  return raw_->Close();
}

base::Result<size_t> conn::Read(std::span<uint8_t> buf) { return tls_->Read(buf); }

base::Result<size_t> conn::Write(std::span<const uint8_t> data) { return tls_->Write(data); }

}  // namespace p2p::tls
