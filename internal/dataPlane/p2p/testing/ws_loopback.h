#pragma once

// Both ends of a WebSocket subscription over loopback TCP: a Beast client and the server side's
// WebSocketConn, for tests of the feeds' hubs.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <utility>  // before Asio, for GCC 12 in C++23 mode

// Beast and Asio: see internal/util/ws_conn.cpp.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wtsan"
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#pragma GCC diagnostic pop

#include "base/result.h"
#include "base/time.h"
#include "internal/util/ws_conn.h"

namespace zerla::p2p::testing {

struct WsClient {
  boost::asio::io_context ioc;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{ioc};
  std::shared_ptr<util::WebSocketConn> server;  // the server's end, registered nowhere yet

  // The next text message; nullopt when reading fails or nothing came within `watchdog` of
  // real time.
  std::optional<std::string> Read(base::Duration watchdog = base::seconds(10));
  // Goes away without a closing handshake.
  void Drop();
};

struct WsBuffers {
  int client_receive = 0;  // SO_RCVBUF of the client, 0 for the default
  int server_send = 0;     // SO_SNDBUF of the server's end
  util::WebSocketOptions server_options = {};
};

// Listens on 127.0.0.1 with a system-chosen port.
class WsListener {
 public:
  WsListener();
  // Connects a client and upgrades it, handing the server's end to util::WebSocketConn::Accept.
  [[nodiscard]] base::Result<std::unique_ptr<WsClient>> Connect(WsBuffers buffers = {});

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace zerla::p2p::testing
