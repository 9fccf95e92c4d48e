/*
 * Runs one management server: a main listener, a portal listener on the same port number, and a
 * task for each accepted connection. The port task reacts to port changes and asks for the portal
 * address at intervals; each listener has its own accept task. `change_mu_` guards the listeners
 * and the portal address, `mu_` the connections and the stop flag. Accept tasks take only `mu_`,
 * so a listener can be closed and its task joined while `change_mu_` is held.
 */
#include "internal/webServer/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/select.h"
#include "internal/logger/logger.h"

namespace zerla::webServer {
namespace {

// After the system refused an accepted socket (descriptors or memory short), before trying again.
constexpr base::Duration kAcceptBackoff = base::milliseconds(100);

// The whole text must be a number from 0 to 65535: "80x" fails because parsing stops before its
// end, "-1" by the range check. 0 is allowed and leaves the choice to the kernel.
base::Result<int> ParsePort(std::string_view text) {
  int port = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 0 ||
      port > 65535) {
    return std::unexpected(base::Error(fmt::format("invalid port {:?}", text)));
  }
  return port;
}

base::Result<std::pair<base::UniqueFd, int>> ListenTcp(const std::string& ip, int port,
                                                       bool freebind) {
  const std::string address = fmt::format("{}:{}", ip, port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
    return std::unexpected(base::Error(fmt::format("listen tcp {}: no IPv4 address", address)));
  }
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(base::Wrap(base::Errno(errno), "socket"));
  // Lets a port be bound again while connections of an earlier listener on it linger, as after a
  // change from 8080 to 9090 and back.
  const int on = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // The tunnel address comes and goes with the data plane; the listener waits for it.
  if (freebind) (void)::setsockopt(fd.get(), IPPROTO_IP, IP_FREEBIND, &on, sizeof(on));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return std::unexpected(
        base::Wrap(base::Errno(errno), fmt::format("listen tcp {}: bind", address)));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    return std::unexpected(base::Wrap(base::Errno(errno), fmt::format("listen tcp {}", address)));
  }
  // Reads the port back, since a request for port 0 is bound to one the kernel chose.
  socklen_t len = sizeof(addr);
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(base::Wrap(base::Errno(errno), "getsockname"));
  }
  return std::pair{std::move(fd), static_cast<int>(ntohs(addr.sin_port))};
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Start(const Engine& engine, std::string_view port,
                                                    base::Chan<std::string>& port_changes,
                                                    ServerOptions options) {
  std::unique_ptr<Server> server(new Server(engine, port_changes, std::move(options)));
  if (port != "none") {
    auto number = ParsePort(port);
    if (!number) return std::unexpected(base::Wrap(number.error(), "Failed to start listener"));
    auto listener = server->Open(server->options_.listen_ip, *number, engine, Kind::kMain);
    if (!listener) return std::unexpected(base::Wrap(listener.error(), "Failed to start listener"));
    std::lock_guard lock(server->change_mu_);
    server->main_ = std::move(*listener);
    server->PlacePortalLocked();
  }
  // Started last, when `main_` is in place, and also for "none", so that a later port change can
  // open the first listener. The raw pointer holds because Stop joins this task before the server
  // is gone.
  server->port_task_ = std::make_unique<base::Task>(
      [raw = server.get()](const base::Context& ctx) { raw->FollowPortChanges(ctx); },
      base::TaskOptions{.name = "web-port", .parent = server->root_.first});
  return server;
}

Server::Server(const Engine& engine, base::Chan<std::string>& port_changes, ServerOptions options)
    : engine_(engine),
      port_changes_(port_changes),
      options_(std::move(options)),
      root_(base::WithCancel(base::Background())) {}

Server::~Server() { Stop(); }

void Server::Stop() {
  {
    // Set under the lock that Accept takes before it adds a connection, so none can join the list
    // after it is emptied below.
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  root_.second();
  // Joined before the listeners are closed; otherwise a port change under way could open a new one
  // afterwards.
  port_task_.reset();
  {
    std::lock_guard lock(change_mu_);
    Close(std::move(main_));
    Close(std::move(portal_));
  }
  std::vector<Connection> connections;
  {
    // The list is taken out under the lock and joined outside it, so waiting for connections does
    // not hold up others that need the lock.
    std::lock_guard lock(mu_);
    connections.swap(connections_);
  }
  connections.clear();  // each cancels its connection's context and joins it
}

int Server::Port() const {
  std::lock_guard lock(change_mu_);
  return main_ ? main_->port : 0;
}

int Server::PortalPort() const {
  std::lock_guard lock(change_mu_);
  return portal_ ? portal_->port : 0;
}

void Server::SetPortalAddress(std::string ip) {
  std::lock_guard lock(change_mu_);
  // The periodic check mostly brings the same address, and reopening each time would interrupt the
  // listener for nothing.
  if (ip == portal_ip_) return;
  portal_ip_ = std::move(ip);
  Close(std::move(portal_));
  PlacePortalLocked();
}

base::Result<std::unique_ptr<Server::Listener>> Server::Open(const std::string& ip, int port,
                                                             const Engine& engine, Kind kind) {
  auto socket = ListenTcp(ip, port, /*freebind=*/kind == Kind::kPortal);
  if (!socket) return std::unexpected(socket.error());
  auto listener = std::make_unique<Listener>();
  listener->fd = std::move(socket->first);
  listener->port = socket->second;
  listener->engine = &engine;
  listener->kind = kind;
  // The accept task keeps this pointer. It stays valid when the owner moves into `main_` or
  // `portal_`, since the object itself does not move.
  Listener* raw = listener.get();
  auto acceptor = base::Task::Start([this, raw](const base::Context& ctx) { Accept(*raw, ctx); },
                                    {.name = "web-accept", .parent = root_.first});
  if (!acceptor) return std::unexpected(base::Wrap(acceptor.error(), "acceptor task"));
  listener->acceptor = std::move(*acceptor);
  return listener;
}

void Server::Close(std::unique_ptr<Listener> listener) {
  if (!listener) return;
  // Cancelled before the wake-up, so the accept loop finds its context done when accept() returns.
  listener->acceptor->Cancel();
  // Wakes the blocked accept(); connections it took stay open until they end.
  (void)::shutdown(listener->fd.get(), SHUT_RDWR);
  // Joins the accept task while the descriptor is still open; closed earlier, its number could be
  // reused under a running accept().
  listener->acceptor.reset();
}

// The caller holds `change_mu_` and has closed the old portal listener. It takes the main
// listener's actual port, so without a main listener there is none. A failure is logged and leaves
// the main listener running.
void Server::PlacePortalLocked() {
  if (options_.portal_engine == nullptr || portal_ip_.empty() || !main_) return;
  auto listener = Open(portal_ip_, main_->port, *options_.portal_engine, Kind::kPortal);
  if (!listener) {
    logger::WithFields({{"module", "webserver"}, {"function", options_.function}})
        .Error("Failed to start portal listener: {}", listener.error().Message());
    return;
  }
  portal_ = std::move(*listener);
}

void Server::Accept(Listener& listener, const base::Context& ctx) {
  const ConnectionOptions connection{.engine = listener.engine,
                                     .https = options_.https,
                                     .tls = options_.tls,
                                     .clock = options_.clock,
                                     .request_timeout = options_.request_timeout,
                                     .request_log = options_.request_log};
  while (!ctx.IsDone()) {
    base::UniqueFd socket(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!socket) {
      // EINVAL is what accept() gives once Close has shut the socket down.
      if (ctx.IsDone() || errno == EINVAL) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // With descriptors short the connection stays queued and accept() would fail again at once,
      // so the pause keeps the loop from spinning. Cancelling ends it early.
      base::Select(ctx).OnDeadline(base::RealClock(), base::RealClock().Now() + kAcceptBackoff,
                                   [] {});
      continue;
    }
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // Finished connections are removed only here, and before counting, so that they do not use up
    // the limit.
    std::erase_if(connections_, [](const Connection& c) { return c.task->IsFinished(); });
    // Counted by kind, so devices that fill the portal's share leave the main listener's
    // untouched.
    const auto open = std::ranges::count_if(
        connections_, [&](const Connection& c) { return c.kind == listener.kind; });
    if (static_cast<size_t>(open) >= options_.max_connections) {
      refused_.fetch_add(1);
      continue;  // `socket` closes here
    }
    // The descriptor can only be moved; behind a shared pointer the lambda can be copied and still
    // has one owner to close it.
    auto task = base::Task::Start(
        [connection,
         fd = std::make_shared<base::UniqueFd>(std::move(socket))](const base::Context& conn_ctx) {
          ServeConnection(std::move(*fd), connection, conn_ctx);
        },
        {.name = "web-conn", .parent = root_.first});
    if (!task) {
      refused_.fetch_add(1);
      continue;
    }
    connections_.push_back(Connection{.kind = listener.kind, .task = std::move(*task)});
  }
}

void Server::FollowPortChanges(const base::Context& ctx) {
  base::Clock& clock = *options_.clock;
  // Due at once, so the first pass places the portal listener without waiting for a full interval.
  base::Time next_check = clock.Now();
  while (!ctx.IsDone()) {
    if (options_.portal_address && clock.Now() >= next_check) {
      SetPortalAddress(options_.portal_address());
      next_check = clock.Now() + options_.portal_check;
    }
    base::Select select(ctx);
    select.OnReceive(port_changes_, [this](std::string port) { ChangePort(port); });
    // The deadline only wakes the loop; the check itself runs at its top. Without an address
    // callback, only a port change or cancellation ends the wait.
    if (options_.portal_address) select.OnDeadline(clock, next_check, [] {});
    select.Wait();
  }
}

void Server::ChangePort(const std::string& port) {
  const auto log = logger::WithFields({{"module", "webserver"}, {"function", options_.function}});
  std::lock_guard lock(change_mu_);
  if (port == "none") {
    log.Info("{} server is disabled.", options_.name);
    Close(std::move(portal_));
    Close(std::move(main_));
    return;
  }
  log.Info("Updating {} server port to: {}", options_.name, port);
  auto number = ParsePort(port);
  if (!number) {
    log.Error("Failed to start new listener: {}", number.error().Message());
    return;
  }
  // Opened before the old listeners are closed, so an invalid or occupied port leaves the server
  // where it was.
  auto listener = Open(options_.listen_ip, *number, engine_, Kind::kMain);
  if (!listener) {
    log.Error("Failed to start new listener: {}", listener.error().Message());
    return;
  }
  Close(std::move(portal_));
  Close(std::move(main_));
  main_ = std::move(*listener);
  // Comes after `main_` is replaced, because the portal listener copies its port from there.
  PlacePortalLocked();
}

}  // namespace zerla::webServer
