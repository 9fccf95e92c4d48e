#pragma once

// Test support of the WebSocket transport: an upgrader that keeps what it is handed instead of
// upgrading it, a WebSocket client written out frame by frame (so a test says exactly what goes
// on the wire), a TLS certificate for example.org, localhost and 127.0.0.1, and a node whose
// transport upgrades through TLS and yamux.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/endpoint.h"
#include "base/testing/temp_dir.h"
#include "p2p-stack/core/network/tcp_conn.h"
#include "p2p-stack/core/network/transport.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/p2p/net/upgrader/upgrader.h"
#include "p2p-stack/p2p/transport/tcp/testing/node.h"
#include "p2p-stack/p2p/transport/websocket/transport.h"

namespace p2p::websocket::testing {

// Keeps each raw connection (failing its upgrade) and the raw listener it is given.
class capturingUpgrader final : public network::Upgrader {
 public:
  struct upgrade {
    std::shared_ptr<network::RawConn> conn;
    network::Direction dir = network::Direction::DirUnknown;
    peer::ID peer;
  };

  base::Result<std::shared_ptr<network::CapableConn>> Upgrade(
      const base::Context& ctx, network::Transport& transport,
      std::shared_ptr<network::RawConn> conn, network::Direction dir, const peer::ID& expected,
      std::shared_ptr<network::ConnManagementScope> scope) override;
  std::shared_ptr<network::Listener> UpgradeListener(
      network::Transport& transport, std::shared_ptr<network::RawListener> listener) override;

  std::vector<upgrade> upgrades;  // the test's thread only
  std::shared_ptr<network::RawListener> listener;
};

// A transport over a capturingUpgrader.
struct capturingTransport {
  explicit capturingTransport(std::vector<Option> opts = {});
  // The raw listener of a Listen on `addr`: it hands out Conns.
  [[nodiscard]] std::shared_ptr<network::RawListener> Listen(std::string_view addr);
  // The Conn a dial of `addr` made; the dial itself fails at the upgrade.
  [[nodiscard]] base::Result<std::shared_ptr<network::RawConn>> DialConn(std::string_view addr);

  std::shared_ptr<capturingUpgrader> upgrader = std::make_shared<capturingUpgrader>();
  std::shared_ptr<WebsocketTransport> transport;
};

struct frame {
  uint8_t opcode = 0;
  std::vector<uint8_t> payload;
};

class rawClient {
 public:
  // Connects to `to` and sends an upgrade request for `path` with `headers` (each "Name: value").
  [[nodiscard]] static base::Result<std::unique_ptr<rawClient>> Connect(
      const base::Endpoint& to, std::string_view path, const std::vector<std::string>& headers);
  // Connects and sends `request` as it is.
  [[nodiscard]] static base::Result<std::unique_ptr<rawClient>> Send(const base::Endpoint& to,
                                                                     std::string_view request);

  // The status line of the server's answer.
  [[nodiscard]] base::Result<std::string> ReadStatus();
  // One masked frame, FIN set.
  [[nodiscard]] base::Result<void> SendFrame(uint8_t opcode, std::string_view payload);
  // A close frame (the code and text, or an empty payload without a code), then the end of the
  // stream.
  [[nodiscard]] base::Result<void> SendClose(std::optional<uint16_t> code, std::string_view text);
  // The next frame from the server; base::kEOF once the server closed the socket.
  [[nodiscard]] base::Result<frame> ReadFrame();
  network::TcpConn& Socket() { return *conn_; }

 private:
  explicit rawClient(std::shared_ptr<network::TcpConn> conn) : conn_(std::move(conn)) {}
  std::shared_ptr<network::TcpConn> conn_;
};

inline constexpr uint8_t kText = 1;
inline constexpr uint8_t kBinary = 2;
inline constexpr uint8_t kClose = 8;

// A self-signed certificate for example.org, localhost and 127.0.0.1, made once per test binary
// by the openssl command, and its key; the files sit in `dir`.
struct testCertificate {
  std::string cert_pem;
  std::string key_pem;
  std::string cert_file;
  std::string key_file;
};
[[nodiscard]] const testCertificate& TestCertificate();
// The options that make a transport trust TestCertificate and serve it.
[[nodiscard]] std::vector<Option> TestTLSOptions();

// A fresh identity (the TCP transport's test node: TLS and yamux) with a WebSocket transport on
// its upgrader.
struct Node {
  explicit Node(std::vector<Option> opts = {},
                std::shared_ptr<tcpreuse::ConnMgr> shared_tcp = nullptr);
  tcp::testing::Node identity;
  peer::ID id;
  std::shared_ptr<upgrader::upgrader> upgrader;
  std::shared_ptr<WebsocketTransport> transport;
};

// The bound endpoint of a listener (network address "websocket" or "tcp").
[[nodiscard]] base::Endpoint ListenEndpoint(const network::RawListener& l);
// The text as bytes.
[[nodiscard]] std::vector<uint8_t> Bytes(std::string_view text);

}  // namespace p2p::websocket::testing
