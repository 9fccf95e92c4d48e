#pragma once

#include <memory>
#include <optional>
#include <span>

#include "base/context.h"
#include "base/result.h"
#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/core/network/conn_over_raw.h"
#include "p2p-stack/core/network/security.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/p2p/security/tls/crypto.h"
#include "quic/tls_stream_conn.h"

namespace p2p::tls {

// The records of a TLS connection over a raw connection.
class rawRecordStream final : public ::quic::handshake::RecordStream {
 public:
  explicit rawRecordStream(network::RawConn& raw) : raw_(raw) {}
  [[nodiscard]] base::Result<size_t> Read(std::span<uint8_t> buf) override {
    return raw_.Read(buf);
  }
  [[nodiscard]] base::Result<size_t> Write(base::ByteSpan data) override {
    return raw_.Write(data);
  }

 private:
  network::RawConn& raw_;
};

// A connection secured by a finished TLS handshake. One reader and one writer may use it at
// once; closing it closes the raw connection too.
class conn final : public network::ConnOverRaw {
 public:
  // The handshake over `raw` as server or client, with `config` (a ConfigForPeer copy whose
  // check hands over the peer's key), bounded by `ctx`: when `ctx` ends first, `raw` is closed;
  // any other failure leaves closing it to the caller.
  [[nodiscard]] static base::Result<std::shared_ptr<conn>> Handshake(
      const base::Context& ctx, std::shared_ptr<network::RawConn> raw, peer::ID local_peer,
      PeerConfig config, bool server);

  base::Result<void> Close() override;
  [[nodiscard]] network::ConnectionState ConnState() const override { return connection_state_; }
  [[nodiscard]] peer::ID LocalPeer() const override { return local_peer_; }
  [[nodiscard]] base::Result<size_t> Read(std::span<uint8_t> buf) override;
  [[nodiscard]] peer::ID RemotePeer() const override { return remote_peer_; }
  [[nodiscard]] crypto::PubKeyPtr RemotePublicKey() const override { return remote_pub_key_; }
  [[nodiscard]] base::Result<size_t> Write(std::span<const uint8_t> data) override;

 private:
  conn(std::shared_ptr<network::RawConn> raw, peer::ID local_peer);

  rawRecordStream stream_;
  std::unique_ptr<::quic::handshake::tlsStreamConn> tls_;
  const peer::ID local_peer_;
  peer::ID remote_peer_;
  crypto::PubKeyPtr remote_pub_key_;
  network::ConnectionState connection_state_;
};

}  // namespace p2p::tls
