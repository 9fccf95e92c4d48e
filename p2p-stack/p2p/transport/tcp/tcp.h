#pragma once

// The TCP transport: dials and listens on /ip4|ip6/…/tcp/… addresses, tunes each dialled
// socket (linger 0, keep-alive every 30 s) and hands raw connections and listeners to the
// upgrader. Dials leave from a listening port when port reuse is on. Given a shared TCP listener
// manager, it listens through it (receiving only multistream-select connections) and dials
// through it.
// Threading: every operation may run on any thread at once; the fields are fixed after
// construction, and the port-reuse state guards itself.
// Ownership: shared by the swarm and by the upgraded connections and listeners, which refer
// back to it.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/time.h"
#include "p2p-stack/core/network/resource_manager.h"
#include "p2p-stack/core/network/tcp_conn.h"
#include "p2p-stack/core/network/transport.h"
#include "p2p-stack/p2p/net/reuseport/reuseport.h"
#include "p2p-stack/p2p/transport/tcpreuse/conn_mgr.h"

namespace p2p::tcp {

class aggregatingCollector;

// A dialer that an option may put in place of the transport's own for some addresses.
class ContextDialer {
 public:
  virtual ~ContextDialer() = default;
  [[nodiscard]] virtual base::Result<std::shared_ptr<network::RawConn>> DialContext(
      const base::Context& ctx, const std::string& network, const std::string& address) = 0;
};
using DialerForAddr =
    std::function<base::Result<std::shared_ptr<ContextDialer>>(const multiaddr::Multiaddr& raddr)>;

class TcpTransport;
using Option = std::function<base::Result<void>(TcpTransport&)>;

[[nodiscard]] Option DisableReuseport();
// Wraps connections and listeners so that they report to `collector` (the process-wide one
// when none is given).
[[nodiscard]] Option WithMetrics(std::shared_ptr<aggregatingCollector> collector = nullptr);
// Bound of the TCP connect alone; zero or negative: none of its own.
[[nodiscard]] Option WithConnectionTimeout(base::Duration timeout);
[[nodiscard]] Option WithDialerForAddr(DialerForAddr dialer);

class TcpTransport final : public network::Transport,
                           public network::DialUpdater,
                           public std::enable_shared_from_this<TcpTransport> {
 public:
  [[nodiscard]] bool CanDial(const multiaddr::Multiaddr& addr) const override;
  [[nodiscard]] base::Result<std::shared_ptr<network::CapableConn>> Dial(
      const base::Context& ctx, const multiaddr::Multiaddr& raddr, const peer::ID& p) override;
  // Offers one "handshake progressed" update to `updates` without waiting.
  [[nodiscard]] base::Result<std::shared_ptr<network::CapableConn>> DialWithUpdates(
      const base::Context& ctx, const multiaddr::Multiaddr& raddr, const peer::ID& p,
      base::Chan<network::DialUpdate>& updates) override;
  [[nodiscard]] base::Result<std::shared_ptr<network::Listener>> Listen(
      const multiaddr::Multiaddr& laddr) override;
  [[nodiscard]] std::vector<int> Protocols() const override;
  [[nodiscard]] bool Proxy() const override { return false; }
  [[nodiscard]] std::string String() const { return "TCP"; }
  [[nodiscard]] bool UseReuseport() const;

 private:
  friend base::Result<std::shared_ptr<TcpTransport>> NewTCPTransport(
      std::shared_ptr<network::Upgrader>, std::shared_ptr<network::ResourceManager>,
      std::shared_ptr<tcpreuse::ConnMgr>, std::vector<Option>);
  friend Option DisableReuseport();
  friend Option WithMetrics(std::shared_ptr<aggregatingCollector>);
  friend Option WithConnectionTimeout(base::Duration);
  friend Option WithDialerForAddr(DialerForAddr);

  TcpTransport() = default;

  [[nodiscard]] base::Result<std::shared_ptr<network::CapableConn>> dial(
      const base::Context& ctx, const multiaddr::Multiaddr& raddr, const peer::ID& p,
      base::Chan<network::DialUpdate>* updates);
  [[nodiscard]] base::Result<std::shared_ptr<network::RawConn>> maDial(
      const base::Context& ctx, const multiaddr::Multiaddr& raddr);
  [[nodiscard]] base::Result<std::shared_ptr<network::RawConn>> customDial(
      const base::Context& ctx, const multiaddr::Multiaddr& raddr);
  [[nodiscard]] base::Result<std::shared_ptr<network::RawListener>> unsharedMAListen(
      const multiaddr::Multiaddr& laddr);

  std::shared_ptr<network::Upgrader> upgrader_;
  DialerForAddr overrideDialerForAddr_;
  bool disableReuseport_ = false;
  bool enableMetrics_ = false;
  std::shared_ptr<tcpreuse::ConnMgr> sharedTcp_;
  base::Duration connectTimeout_ = std::chrono::seconds(5);
  std::shared_ptr<network::ResourceManager> rcmgr_;
  reuseport::Transport reuse_;
  std::shared_ptr<aggregatingCollector> metricsCollector_;
};

// No resource manager: the null one. `shared_tcp`, when given, is the node's shared TCP
// listener manager. The first option error is returned and no transport.
[[nodiscard]] base::Result<std::shared_ptr<TcpTransport>> NewTCPTransport(
    std::shared_ptr<network::Upgrader> upgrader, std::shared_ptr<network::ResourceManager> rcmgr,
    std::shared_ptr<tcpreuse::ConnMgr> shared_tcp, std::vector<Option> opts = {});

// Turns keep-alive on with a 30 s period where the connection offers it; failures are logged
// and leave the connection as it is.
void tryKeepAlive(network::RawConn& conn);
// Sets linger to `seconds` where the connection offers it; the result is ignored.
void tryLinger(network::RawConn& conn, int seconds);

}  // namespace p2p::tcp
