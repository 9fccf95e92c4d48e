#pragma once

// The WebSocket transport: peer connections over WebSocket on TCP, plain (/ws) or inside TLS
// (/wss, /tls/ws, /tls/sni/NAME/ws), each handed to the upgrader as a byte stream of binary
// messages. Dials go straight to the address's host and port; no proxy is ever used. Given a
// shared TCP listener manager, it listens through it (HTTP connections when plain, TLS when
// secure). Its WebSocket streams run on one I/O task, started at first use and joined by Close.
// Threading: every operation may run on any thread at once; the settings are fixed after New.
// Ownership: shared by the swarm and by the upgraded connections and listeners, which refer back
// to it.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/sync.h"
#include "p2p-stack/core/network/resource_manager.h"
#include "p2p-stack/core/network/transport.h"
#include "p2p-stack/p2p/transport/tcpreuse/conn_mgr.h"
#include "p2p-stack/p2p/transport/websocket/stream.h"
#include "p2p-stack/p2p/transport/websocket/tls_config.h"

namespace p2p::websocket {

// The opening handshake of a dial, from the TCP connect on.
inline constexpr base::Duration kDialHandshakeTimeout = std::chrono::seconds(30);

class WebsocketTransport;
using Option = std::function<base::Result<void>(WebsocketTransport&)>;

// Replaces the client configuration of secure dials (the system's roots).
[[nodiscard]] Option WithTLSClientConfig(TLSClientConfig config);
// The server configuration that secure listeners need.
[[nodiscard]] Option WithTLSConfig(TLSServerConfig config);

class WebsocketTransport final : public network::Transport,
                                 public network::Resolver,
                                 public network::TransportCloser,
                                 public std::enable_shared_from_this<WebsocketTransport> {
 public:
  ~WebsocketTransport() override;

  [[nodiscard]] bool CanDial(const multiaddr::Multiaddr& addr) const override;
  [[nodiscard]] base::Result<std::shared_ptr<network::CapableConn>> Dial(
      const base::Context& ctx, const multiaddr::Multiaddr& raddr, const peer::ID& p) override;
  [[nodiscard]] base::Result<std::shared_ptr<network::Listener>> Listen(
      const multiaddr::Multiaddr& laddr) override;
  // ws and wss.
  [[nodiscard]] std::vector<int> Protocols() const override;
  [[nodiscard]] bool Proxy() const override { return false; }
  // A secure address without a server name gets one from its DNS name, if it has one.
  [[nodiscard]] base::Result<std::vector<multiaddr::Multiaddr>> Resolve(
      const base::Context& ctx, const multiaddr::Multiaddr& addr) override;
  // Ends every WebSocket stream and joins the I/O task.
  base::Result<void> Close() override;

 private:
  friend base::Result<std::shared_ptr<WebsocketTransport>> New(
      std::shared_ptr<network::Upgrader>, std::shared_ptr<network::ResourceManager>,
      std::shared_ptr<tcpreuse::ConnMgr>, std::vector<Option>);
  friend Option WithTLSClientConfig(TLSClientConfig);
  friend Option WithTLSConfig(TLSServerConfig);

  WebsocketTransport() = default;

  [[nodiscard]] base::Result<std::shared_ptr<network::RawConn>> dialConn(
      const base::Context& ctx, const multiaddr::Multiaddr& raddr);
  [[nodiscard]] base::Result<std::shared_ptr<network::RawListener>> listenTCP(
      const multiaddr::Multiaddr& tcp_addr, bool secure);
  [[nodiscard]] base::Result<std::shared_ptr<tlsContext>> clientTLS();

  std::shared_ptr<network::Upgrader> upgrader_;
  std::shared_ptr<network::ResourceManager> rcmgr_;
  TLSClientConfig tlsClientConf_;
  std::optional<TLSServerConfig> tlsConf_;
  std::shared_ptr<tcpreuse::ConnMgr> sharedTcp_;
  ioService io_;
  base::Once<base::Result<std::shared_ptr<tlsContext>>> clientTLS_;
};

// No resource manager: the null one. `shared_tcp`, when given, is the node's shared TCP listener
// manager. The first option error is returned and no transport.
[[nodiscard]] base::Result<std::shared_ptr<WebsocketTransport>> New(
    std::shared_ptr<network::Upgrader> upgrader, std::shared_ptr<network::ResourceManager> rcmgr,
    std::shared_ptr<tcpreuse::ConnMgr> shared_tcp, std::vector<Option> opts = {});

}  // namespace p2p::websocket
