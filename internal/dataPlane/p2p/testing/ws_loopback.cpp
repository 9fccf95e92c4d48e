#include "internal/dataPlane/p2p/testing/ws_loopback.h"

// Beast and Asio: see internal/util/ws_conn.cpp.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wtsan"
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#pragma GCC diagnostic pop

#include <fmt/format.h>

#include "base/task.h"
#include "base/unique_fd.h"

namespace zerla::p2p::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

}  // namespace

std::optional<std::string> WsClient::Read(base::Duration watchdog) {
  beast::flat_buffer buffer;
  std::optional<boost::system::error_code> result;
  ws.async_read(buffer, [&](boost::system::error_code ec, size_t) { result = ec; });
  ioc.restart();
  ioc.run_for(watchdog);
  if (!result) {
    boost::system::error_code ignored;
    ws.next_layer().cancel(ignored);
    ioc.restart();
    ioc.run();
    return std::nullopt;
  }
  if (*result) return std::nullopt;
  return beast::buffers_to_string(buffer.data());
}

void WsClient::Drop() {
  boost::system::error_code ignored;
  ws.next_layer().close(ignored);
}

WsListener::WsListener() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

base::Result<std::unique_ptr<WsClient>> WsListener::Connect(WsBuffers buffers) {
  auto client = std::make_unique<WsClient>();
  boost::system::error_code ec;
  tcp::socket& socket = client->ws.next_layer();
  socket.open(tcp::v4(), ec);
  // Before connecting, so that the window offered to the server is already the small one.
  if (!ec && buffers.client_receive != 0) {
    socket.set_option(asio::socket_base::receive_buffer_size(buffers.client_receive), ec);
  }
  if (!ec) socket.connect(acceptor_.local_endpoint(), ec);
  if (ec) return std::unexpected(base::Error(fmt::format("connect: {}", ec.message())));
  tcp::socket accepted(ioc_);
  acceptor_.accept(accepted, ec);
  if (!ec && buffers.server_send != 0) {
    accepted.set_option(asio::socket_base::send_buffer_size(buffers.server_send), ec);
  }
  if (ec) return std::unexpected(base::Error(fmt::format("accept: {}", ec.message())));

  // The client's handshake waits for the server's answer, so it runs beside the server's end.
  // Should the server's end fail, its socket is closed and the handshake fails too.
  boost::system::error_code handshake_ec;
  {
    base::Task handshake(
        [&](const base::Context&) { client->ws.handshake("127.0.0.1", "/", handshake_ec); });
    beast::flat_buffer buffer;
    util::UpgradeRequest request;
    beast::http::read(accepted, buffer, request, ec);
    if (ec) {
      accepted.close(ec);  // ends the handshake before the task is joined
      return std::unexpected(base::Error(fmt::format("upgrade request: {}", ec.message())));
    }
    auto server = util::WebSocketConn::Accept(base::UniqueFd(accepted.release()), request,
                                              buffers.server_options);
    if (!server) return std::unexpected(server.error());
    client->server = std::move(*server);
  }
  if (handshake_ec) {
    return std::unexpected(base::Error(fmt::format("handshake: {}", handshake_ec.message())));
  }
  return client;
}

}  // namespace zerla::p2p::testing
