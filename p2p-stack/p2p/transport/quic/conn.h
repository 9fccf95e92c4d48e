#pragma once

// conn: one peer-to-peer connection over one QUIC connection, secured by QUIC's TLS handshake and
// multiplexed by QUIC's streams, with the QUIC connection's unreliable datagrams.
// Threading: every operation may run on any thread; only the datagram read deadline changes after
// construction, under its own lock.
// Ownership: owns the QUIC connection; shares its transport, which it removes itself from when
// closed locally.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/sync.h"
#include "p2p-stack/core/network/network.h"
#include "p2p-stack/core/network/transport.h"
#include "quic/interface.h"

namespace p2p::quic {

class transport;

// The datagram limit the connection reports while datagrams are on: a fixed figure, not the
// peer's limit nor the current path MTU. A larger payload fails in SendDatagram with the real
// limit, and the data plane then sends that packet on its stream.
inline constexpr int kMaxDatagramSize = 1280;

class conn final : public network::CapableConn,
                   public network::DatagramCapableConn,
                   public std::enable_shared_from_this<conn> {
 public:
  // `clock` times the datagram read deadline and outlives the connection.
  conn(std::shared_ptr<::quic::Connection> quic_conn, std::shared_ptr<quic::transport> t,
       std::shared_ptr<network::ConnManagementScope> scope, peer::ID local_peer,
       multiaddr::Multiaddr local_multiaddr, crypto::PubKeyPtr remote_pub_key, peer::ID remote_peer,
       multiaddr::Multiaddr remote_multiaddr, base::Clock& clock = base::RealClock());

  base::Result<std::shared_ptr<network::MuxedStream>> AcceptStream() override;
  base::Result<void> Close() override;
  base::Result<void> CloseWithError(network::ConnErrorCode code) override;
  network::ConnectionState ConnState() const override;
  std::vector<std::shared_ptr<network::Stream>> GetStreams() const override { return {}; }
  // "<local multiaddress>-><remote multiaddress>"
  std::string ID() const override;
  bool IsClosed() const override;
  multiaddr::Multiaddr LocalMultiaddr() const override { return localMultiaddr_; }
  peer::ID LocalPeer() const override { return localPeer_; }
  int MaxDatagramSize() const override;
  base::Result<std::shared_ptr<network::Stream>> NewStream(const base::Context& ctx) override;
  base::Result<std::shared_ptr<network::MuxedStream>> OpenStream(const base::Context& ctx) override;
  // Waits for the next datagram until `ctx` ends, the connection ends or the read deadline set
  // by SetDatagramReadDeadline passes (then base::kDeadlineExceeded).
  base::Result<base::Bytes> ReceiveDatagram(const base::Context& ctx) override;
  multiaddr::Multiaddr RemoteMultiaddr() const override { return remoteMultiaddr_; }
  peer::ID RemotePeer() const override { return remotePeerID_; }
  crypto::PubKeyPtr RemotePublicKey() const override { return remotePubKey_; }
  std::shared_ptr<network::ConnScope> Scope() const override { return scope_; }
  base::Result<void> SendDatagram(base::ByteSpan payload) override;
  // Bounds later ReceiveDatagram calls; nullopt clears the bound.
  base::Result<void> SetDatagramReadDeadline(std::optional<base::Time> t) override;
  network::ConnStats Stat() const override { return {}; }
  network::Transport& Transport() const override;

  // Leaves the transport's table, closes the QUIC connection with `code` and `reason` (only the
  // first close reaches the peer) and ends the scope once.
  base::Result<void> closeWithError(::quic::qerr::ApplicationErrorCode code,
                                    std::string_view reason);

  [[nodiscard]] ::quic::Connection& quicConn() const { return *quicConn_; }

 private:
  [[nodiscard]] bool datagramsSupported() const;

  const std::shared_ptr<::quic::Connection> quicConn_;
  const std::shared_ptr<quic::transport> transport_;
  const peer::ID localPeer_;
  const multiaddr::Multiaddr localMultiaddr_;
  const peer::ID remotePeerID_;
  const multiaddr::Multiaddr remoteMultiaddr_;
  const crypto::PubKeyPtr remotePubKey_;
  const std::shared_ptr<network::ConnManagementScope> scope_;
  base::Clock& clock_;
  std::atomic<bool> scopeDone_ = false;
  mutable base::Mutex deadlineMu_;
  std::optional<base::Time> datagramReadDeadline_;
};

// The connection's two addresses, as the gater sees them.
[[nodiscard]] const network::ConnMultiaddrs& addrsOf(const conn& c);

}  // namespace p2p::quic
