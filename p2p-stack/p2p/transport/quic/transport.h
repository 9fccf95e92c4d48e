#pragma once

// transport: the peer-to-peer Transport for "/ip4|ip6/…/udp/…/quic-v1" addresses. It dials and
// listens through the QUIC socket layer (quicreuse::SocketLayer), authenticates the peer inside
// QUIC's TLS 1.3 handshake with the node's TLS identity, consults the gater and the resource
// manager, and hands out finished connections (conn). Threading: every operation may run on any
// thread; the tables have their own locks, held only around table operations (listenersMu_ for the
// whole of Listen and of a listener's close). Ownership: shared by the swarm, its connections and
// its listeners.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/sync.h"
#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/core/network/pnet.h"
#include "p2p-stack/core/network/transport.h"
#include "p2p-stack/p2p/security/tls/crypto.h"
#include "p2p-stack/p2p/transport/quicreuse/socket_layer.h"

namespace p2p::quic {

class conn;
class virtualListener;

class transport final : public network::Transport, public std::enable_shared_from_this<transport> {
 public:
  using Option = std::function<base::Result<void>(transport&)>;

  bool CanDial(const multiaddr::Multiaddr& addr) const override;
  // The remote must prove to be `p`; otherwise the dial fails with the peer-ID mismatch error.
  base::Result<std::shared_ptr<network::CapableConn>> Dial(const base::Context& ctx,
                                                           const multiaddr::Multiaddr& raddr,
                                                           const peer::ID& p) override;
  base::Result<std::shared_ptr<network::Listener>> Listen(
      const multiaddr::Multiaddr& addr) override;
  std::vector<int> Protocols() const override;
  bool Proxy() const override { return false; }
  [[nodiscard]] int ListenOrder() const { return 1; }
  [[nodiscard]] std::string String() const { return "QUIC"; }
  // Listeners and connections stay open.
  base::Result<void> Close() { return {}; }
  void EnableDatagrams(bool enable);
  [[nodiscard]] bool DatagramsEnabled() const { return enableDatagrams_; }

  [[nodiscard]] bool datagramsSupported() const { return datagramsSupported_; }
  [[nodiscard]] bool allowWindowIncrease(::quic::Connection& c, uint64_t size);
  void addConn(const ::quic::Connection& qc, const std::shared_ptr<conn>& c);
  void removeConn(const ::quic::Connection& qc);
  // A listener's side of Close: drops it from the table, closing the socket's protocol listener
  // with the last one on its address.
  base::Result<void> closeListener(const virtualListener& l);

 private:
  friend base::Result<std::shared_ptr<transport>> NewTransport(
      crypto::PrivKeyPtr key, std::shared_ptr<quicreuse::SocketLayer> conn_manager,
      const network::PSK& psk, std::shared_ptr<network::ConnectionGater> gater,
      std::shared_ptr<network::ResourceManager> rcmgr, std::vector<Option> opts);
  friend class listener;
  friend Option WithDatagrams(bool enable);

  transport(crypto::PrivKeyPtr key, peer::ID local_peer, tls::Identity identity,
            std::shared_ptr<quicreuse::SocketLayer> conn_manager,
            std::shared_ptr<network::ConnectionGater> gater,
            std::shared_ptr<network::ResourceManager> rcmgr);

  base::Result<std::shared_ptr<network::CapableConn>> dialWithScope(
      const base::Context& ctx, const multiaddr::Multiaddr& raddr, const peer::ID& p,
      const std::shared_ptr<network::ConnManagementScope>& scope);
  // The listener's TLS settings: every client hello gets a fresh check of any peer; the accept
  // loop reads the proven peer from the connection's TLS state.
  [[nodiscard]] ::quic::handshake::TLSConfig listenTLSConfig();
  [[nodiscard]] quicreuse::AllowWindowIncreaseFunc windowIncreaseFunc();

  const crypto::PrivKeyPtr privKey_;
  const peer::ID localPeer_;
  const tls::Identity identity_;
  const std::shared_ptr<quicreuse::SocketLayer> connManager_;
  const std::shared_ptr<network::ConnectionGater> gater_;
  const std::shared_ptr<network::ResourceManager> rcmgr_;
  std::atomic<bool> enableDatagrams_ = false;
  std::atomic<bool> datagramsSupported_ = false;
  base::Mutex connMx_;
  std::map<const ::quic::Connection*, std::weak_ptr<conn>> conns_;
  base::Mutex listenersMu_;
  std::map<std::string, std::vector<std::shared_ptr<virtualListener>>> listeners_;
};

// Sets whether the transport's connections offer datagram operations.
[[nodiscard]] transport::Option WithDatagrams(bool enable);

// `psk` must be empty; `gater` may be null; a null `rcmgr` means NullResourceManager.
[[nodiscard]] base::Result<std::shared_ptr<transport>> NewTransport(
    crypto::PrivKeyPtr key, std::shared_ptr<quicreuse::SocketLayer> conn_manager,
    const network::PSK& psk, std::shared_ptr<network::ConnectionGater> gater,
    std::shared_ptr<network::ResourceManager> rcmgr, std::vector<transport::Option> opts = {});

}  // namespace p2p::quic
