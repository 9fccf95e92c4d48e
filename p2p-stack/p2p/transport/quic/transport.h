#pragma once

// transport: the peer-to-peer Transport for "/ip4|ip6/…/udp/…/quic-v1" addresses. It dials and
// listens through the QUIC socket manager (quicreuse::ConnManager), authenticates the peer inside
// QUIC's TLS 1.3 handshake with the node's TLS identity, consults the gater and the resource
// manager, and hands out finished connections (conn). A dial in the server role of a simultaneous
// connect is a hole punch: random packets from the listening socket until the peer's own dial
// arrives through the listener. Threading: every operation may run on any thread; the tables have
// their own locks, held only around table operations (listenersMu_ for the whole of Listen and of
// a listener's close; it comes before the socket manager's locks). Ownership: shared by the swarm,
// its connections and its listeners.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/random.h"
#include "base/sync.h"
#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/core/network/pnet.h"
#include "p2p-stack/core/network/transport.h"
#include "p2p-stack/p2p/security/tls/crypto.h"
#include "p2p-stack/p2p/transport/quicreuse/conn_manager.h"

namespace p2p::quic {

class conn;
class virtualListener;

class transport final : public network::Transport, public std::enable_shared_from_this<transport> {
 public:
  using Option = std::function<base::Result<void>(transport&)>;

  bool CanDial(const multiaddr::Multiaddr& addr) const override;
  // The remote must prove to be `p`; otherwise the dial fails with the peer-ID mismatch error.
  // In the server role of a simultaneous connect, waits up to 5 s for `p`'s own dial instead.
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
  // Gives an accepted connection to the hole punch waiting for it, if any has not got one yet.
  [[nodiscard]] bool handOffToHolePunch(const ::quic::Connection& qc,
                                        const std::shared_ptr<network::CapableConn>& c);

 private:
  friend base::Result<std::shared_ptr<transport>> NewTransport(
      crypto::PrivKeyPtr key, std::shared_ptr<quicreuse::ConnManager> conn_manager,
      const network::PSK& psk, std::shared_ptr<network::ConnectionGater> gater,
      std::shared_ptr<network::ResourceManager> rcmgr, std::vector<Option> opts);
  friend class listener;
  friend Option WithDatagrams(bool enable);
  friend Option withClock(base::Clock& clock);

  // The remote UDP address in base::Endpoint's text form, as the listener writes it too.
  struct holePunchKey {
    std::string addr;
    peer::ID peer;
    auto operator<=>(const holePunchKey&) const = default;
  };
  struct activeHolePunch {
    base::Chan<std::shared_ptr<network::CapableConn>> connCh{1};
    bool fulfilled = false;  // under holePunchingMx_
  };

  transport(crypto::PrivKeyPtr key, peer::ID local_peer, tls::Identity identity,
            std::shared_ptr<quicreuse::ConnManager> conn_manager,
            std::shared_ptr<network::ConnectionGater> gater,
            std::shared_ptr<network::ResourceManager> rcmgr, uint64_t seed);

  base::Result<std::shared_ptr<network::CapableConn>> dialWithScope(
      const base::Context& ctx, const multiaddr::Multiaddr& raddr, const peer::ID& p,
      const std::shared_ptr<network::ConnManagementScope>& scope);
  [[nodiscard]] base::Result<std::shared_ptr<network::CapableConn>> holePunch(
      const base::Context& ctx, const multiaddr::Multiaddr& raddr, const peer::ID& p);
  // Sends one punch packet after another until `punch` gets a connection or `ctx` ends.
  [[nodiscard]] base::Result<std::shared_ptr<network::CapableConn>> punchUntilDialled(
      const base::Context& ctx, quicreuse::refcountedTransport& socket, const base::Endpoint& addr,
      activeHolePunch& punch);
  // The listener's TLS settings: every client hello gets a fresh check of any peer; the accept
  // loop reads the proven peer from the connection's TLS state.
  [[nodiscard]] ::quic::handshake::TLSConfig listenTLSConfig();
  [[nodiscard]] quicreuse::AllowWindowIncreaseFunc windowIncreaseFunc();

  const crypto::PrivKeyPtr privKey_;
  const peer::ID localPeer_;
  const tls::Identity identity_;
  const std::shared_ptr<quicreuse::ConnManager> connManager_;
  const std::shared_ptr<network::ConnectionGater> gater_;
  const std::shared_ptr<network::ResourceManager> rcmgr_;
  // Times the hole punch; tests set a manual one.
  base::Clock* clock_ = &base::RealClock();
  base::Mutex holePunchingMx_;
  std::map<holePunchKey, std::shared_ptr<activeHolePunch>> holePunching_;
  // Fills the punch packets; locked inside.
  base::SeededRandom rnd_;
  std::atomic<bool> enableDatagrams_ = false;
  std::atomic<bool> datagramsSupported_ = false;
  base::Mutex connMx_;
  std::map<const ::quic::Connection*, std::weak_ptr<conn>> conns_;
  base::Mutex listenersMu_;
  // The listeners own their transport, so the table only points at them: owning them back would
  // keep a transport dropped with open listeners alive for good. Each listener takes its entry
  // out when it closes, at the latest when it is destroyed.
  struct listenerEntry {
    const virtualListener* ptr;
    std::weak_ptr<virtualListener> ref;
  };
  std::map<std::string, std::vector<listenerEntry>> listeners_;
};

// Sets whether the transport's connections offer datagram operations.
[[nodiscard]] transport::Option WithDatagrams(bool enable);
// For tests: the clock of the hole punch's bound and packet timer.
[[nodiscard]] transport::Option withClock(base::Clock& clock);

// `psk` must be empty; `gater` may be null; a null `rcmgr` means NullResourceManager.
[[nodiscard]] base::Result<std::shared_ptr<transport>> NewTransport(
    crypto::PrivKeyPtr key, std::shared_ptr<quicreuse::ConnManager> conn_manager,
    const network::PSK& psk, std::shared_ptr<network::ConnectionGater> gater,
    std::shared_ptr<network::ResourceManager> rcmgr, std::vector<transport::Option> opts = {});

}  // namespace p2p::quic
