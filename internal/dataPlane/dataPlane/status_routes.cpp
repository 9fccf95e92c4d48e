/*
 * Serves the two WebSocket routes on the loopback address. An acceptor task takes connections and
 * starts one task for each, which reads the HTTP request under a time limit, picks the handler by
 * path and passes the raw socket on. The handler upgrades the socket and stays in the hub's
 * subscription until the client or the context ends. The acceptor and the destructor share the
 * list of connection tasks under a mutex; the destructor ends the acceptor first, so that the list
 * can no longer grow.
 */
#include "internal/dataPlane/dataPlane/status_routes.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <utility>  // before Asio, for GCC 12 in C++23 mode

// Beast and Asio: see internal/util/ws_conn.cpp.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wtsan"
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#pragma GCC diagnostic pop

#include <fmt/format.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/select.h"
#include "internal/dataPlane/dataPlane/status_hub.h"
#include "internal/dataPlane/forwarding/notification.h"
#include "internal/dataPlane/p2p/websocket_broadcast.h"
#include "internal/logger/logger.h"

namespace zerla::dataPlane {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// A client that connects and never finishes its request holds a task only this long.
constexpr base::Duration kRequestTimeout = base::seconds(10);
// An upgrade request has no body; its header stays small.
constexpr uint32_t kMaxRequestHeader = 8192;
// After the system refused an accepted socket (descriptors or memory short), before trying again.
constexpr base::Duration kAcceptBackoff = base::milliseconds(100);

const logger::EntryBuilder& Log() {
  static const auto log = logger::WithFields({{"module", "dataplane"}, {"fn", "ws_route"}});
  return log;
}

// The upgrade, then a subscriber of `hub` until the client goes; `registered` runs once it is
// registered. A failed upgrade has been answered (or the socket closed) by the upgrade itself.
void Subscriber(p2p::WebSocketBroadcast& hub, base::UniqueFd socket,
                const util::UpgradeRequest& request, const base::Context& ctx,
                const std::function<void()>& registered = {}) {
  auto client = util::WebSocketConn::Accept(std::move(socket), request);
  if (!client) {
    Log().Debug("websocket upgrade failed: {}", client.error().Message());
    return;
  }
  p2p::Subscribe(hub, *client, ctx, registered);
}

// Cuts off the query: "/a?x=1" gives "/a". Without a '?' find returns npos and the whole target
// stays. The result points into `target`.
std::string_view Path(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

void GetStatusWebSocket(base::UniqueFd socket, const util::UpgradeRequest& request,
                        const base::Context& ctx) {
  // The signal has to follow the registration: a report sent before it would miss this client. The
  // push waits while the channel is full and gives up when `ctx` is done.
  Subscriber(StatusHub(), std::move(socket), request, ctx,
             [&ctx] { (void)forwarding::StatusChangedChan().Push(ctx, std::monostate{}); });
}

void GetHolePunchEvent(base::UniqueFd socket, const util::UpgradeRequest& request,
                       const base::Context& ctx) {
  Subscriber(p2p::HolePunchHub(), std::move(socket), request, ctx);
}

// On each failure below, `fd` closes the socket as it goes out of scope.
base::Result<std::unique_ptr<RouteServer>> RouteServer::Listen(int port, size_t max_connections) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(base::Wrap(base::Errno(errno), "socket"));
  const int on = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return std::unexpected(base::Wrap(base::Errno(errno), fmt::format("bind 127.0.0.1:{}", port)));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    return std::unexpected(base::Wrap(base::Errno(errno), "listen"));
  }
  // With `port` 0 the system chose the port at bind; reading the address back gives Port() the
  // real number.
  socklen_t len = sizeof(addr);
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(base::Wrap(base::Errno(errno), "getsockname"));
  }
  return std::unique_ptr<RouteServer>(
      new RouteServer(std::move(fd), ntohs(addr.sin_port), max_connections));
}

RouteServer::RouteServer(base::UniqueFd listener, int port, size_t max_connections)
    : listener_(std::move(listener)), port_(port), max_connections_(max_connections) {
  // Started in the body, once every member is initialized, because the new thread uses them at
  // once.
  acceptor_ = std::make_unique<base::Task>([this](const base::Context& ctx) { Accept(ctx); },
                                           base::TaskOptions{.name = "ws-routes"});
}

RouteServer::~RouteServer() {
  // Cancel comes before the shutdown, so the woken accept loop finds its context done and returns
  // instead of trying again. It also reaches the connection tasks, whose contexts are children of
  // the acceptor's.
  acceptor_->Cancel();
  // Wakes the blocked accept().
  (void)::shutdown(listener_.get(), SHUT_RDWR);
  // Joins the acceptor; from here on nothing adds to connections_.
  acceptor_.reset();
  std::vector<std::unique_ptr<base::Task>> connections;
  {
    std::lock_guard lock(mu_);
    connections.swap(connections_);
  }
  connections.clear();  // each cancels its handler and joins it
}

void RouteServer::Accept(const base::Context& ctx) {
  while (!ctx.IsDone()) {
    base::UniqueFd socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!socket) {
      // EINVAL is what accept reports once the listener has been shut down.
      if (ctx.IsDone() || errno == EINVAL) return;
      // A signal interrupted the call, or the client left before it was accepted; the listener
      // itself is still good.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      Log().Warn("accept: {}", base::Errno(errno).Message());
      // Waits out the backoff but returns early when `ctx` is done. Without the pause the loop
      // would spin, as the connection that could not be accepted stays in the queue.
      base::Select(ctx).OnDeadline(base::RealClock(), base::RealClock().Now() + kAcceptBackoff,
                                   [] {});
      continue;
    }
    std::lock_guard lock(mu_);
    // Finished tasks are removed only here, when the next connection arrives, so the limit counts
    // running handlers. With a limit of 128 and 128 of them running, the next connection is
    // closed.
    std::erase_if(connections_, [](const auto& task) { return task->IsFinished(); });
    if (connections_.size() >= max_connections_) {
      refused_.fetch_add(1);
      continue;  // `socket` closes here
    }
    // The shared pointer lets a lambda that is not mutable move the descriptor out of its capture.
    auto task =
        base::Task::Start([this, fd = std::make_shared<base::UniqueFd>(std::move(socket))](
                              const base::Context& conn_ctx) { Serve(std::move(*fd), conn_ctx); },
                          {.name = "ws-route", .parent = ctx});
    // A task that could not start counts as refused too.
    if (!task) {
      refused_.fetch_add(1);
      continue;
    }
    connections_.push_back(std::move(*task));
  }
}

void RouteServer::Serve(base::UniqueFd socket, const base::Context& ctx) {
  // Shared with the cancel callback, which may still be running as we return.
  auto ioc = std::make_shared<asio::io_context>();
  tcp::socket stream(*ioc);
  boost::system::error_code ec;
  stream.assign(tcp::v4(), socket.release(), ec);
  if (ec) return;
  boost::beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(kMaxRequestHeader);
  // A request that announces a body fails the read.
  parser.body_limit(0);
  // Stays empty until the read's handler has run, which tells a timeout or a cancel (empty) from a
  // failed read (an error) and a complete request (no error).
  std::optional<boost::system::error_code> read;
  http::async_read(stream, buffer, parser,
                   [&read](boost::system::error_code result, size_t) { read = result; });
  base::AfterFuncHandle stop = base::AfterFunc(ctx, [ioc] { ioc->stop(); });
  // Returns as soon as the read completes, since the context has no other work, and otherwise
  // after 10 seconds or when the callback above stops it.
  ioc->run_for(kRequestTimeout);
  (void)stop.Stop();
  if (!read || *read) {
    Log().Debug("websocket request: {}", read ? read->message() : "no request in time");
    stream.close(ec);  // a pending read ends now
    // A stopped context would return from run at once. The aborted read must still finish here,
    // because its handler writes to `read` and the operation uses `buffer` and `parser`, all
    // locals of this call.
    ioc->restart();
    ioc->run();
    return;
  }
  // `path` points into `request`, which therefore has to stay in place until the handler returns.
  const util::UpgradeRequest request = parser.release();
  const std::string_view path = Path({request.target().data(), request.target().size()});
  if (path == kStatusRoute || path == kHolePunchEventRoute) {
    // Takes the descriptor away from Asio, whose socket would otherwise close it on destruction;
    // from here `fd` owns it.
    base::UniqueFd fd(stream.release(ec));
    if (ec) return;
    if (path == kStatusRoute) {
      GetStatusWebSocket(std::move(fd), request, ctx);
    } else {
      GetHolePunchEvent(std::move(fd), request, ctx);
    }
    return;
  }
  http::response<http::string_body> not_found{http::status::not_found, request.version()};
  not_found.set(http::field::connection, "close");
  // Sets Content-Length to 0, so the client does not wait for a body.
  not_found.prepare_payload();
  http::write(stream, not_found, ec);
}

}  // namespace zerla::dataPlane
