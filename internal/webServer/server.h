#pragma once

// A management web server: at most one listener on the loopback address at a time, moved or
// closed while it runs through its port-change channel, one task per accepted connection, and
// for the HTTP server a second listener on the node's tunnel address for the captive portal.
// Threading: every member is thread-safe. Stop (and the destructor) blocks until every task the
// server started has ended.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/unique_fd.h"
#include "internal/webServer/connection.h"
#include "internal/webServer/engine.h"

namespace zerla::webServer {

// Each connection holds a socket and a task; beyond this many on one listener a new one is
// closed at once. Counted per listener, so that LAN devices at the portal cannot crowd out the
// API on the loopback address.
inline constexpr size_t kMaxConnections = 256;

struct ServerOptions {
  std::string name = "HTTP";  // "HTTP" or "HTTPS", as the log lines say
  std::string function = "run_http";
  bool https = false;
  std::shared_ptr<TlsCredentials> tls{};  // HTTPS: null makes every handshake fail
  std::string listen_ip = "127.0.0.1";
  size_t max_connections = kMaxConnections;
  base::Clock* clock = &base::RealClock();
  base::Duration request_timeout = kRequestTimeout;
  RequestLogSink request_log{};
  // The router of the tunnel-address listener (see SetPortalAddress); none: no such listener.
  std::shared_ptr<const Engine> portal_engine{};
  // Where the node's tunnel address is asked for ("" while it has none): at start and every
  // portal_check on `clock`, so that the portal listener follows it. None: only SetPortalAddress.
  std::function<std::string()> portal_address{};
  base::Duration portal_check = base::seconds(5);
};

class Server {
 public:
  // Listens on listen_ip:`port` unless `port` is "none" ("0": a port the system picks), serves
  // `engine` there and takes new port texts from `port_changes` until stopped. A listener that
  // cannot be made fails with "Failed to start listener: <cause>". `engine` and `port_changes`
  // outlive the server.
  [[nodiscard]] static base::Result<std::unique_ptr<Server>> Start(
      const Engine& engine, std::string_view port, base::Chan<std::string>& port_changes,
      ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Closes the listeners, ends every connection's context and joins every task. Idempotent.
  void Stop();
  // The port listened on; 0 while there is no listener.
  [[nodiscard]] int Port() const;
  // The tunnel-address listener's address and port, or 0 while there is none.
  [[nodiscard]] int PortalPort() const;
  // Connections closed on arrival because max_connections were open.
  [[nodiscard]] uint64_t RefusedConnections() const { return refused_.load(); }
  // The node's tunnel address T: the portal listener moves to T and the server's port, or goes
  // away with "". A bind failure is logged; the loopback listener is not touched.
  void SetPortalAddress(std::string ip);

 private:
  enum class Kind { kMain, kPortal };
  struct Listener {
    base::UniqueFd fd;
    int port = 0;
    const Engine* engine = nullptr;
    Kind kind = Kind::kMain;
    std::unique_ptr<base::Task> acceptor;
  };
  struct Connection {
    Kind kind;
    std::unique_ptr<base::Task> task;
  };
  Server(const Engine& engine, base::Chan<std::string>& port_changes, ServerOptions options);

  [[nodiscard]] base::Result<std::unique_ptr<Listener>> Open(const std::string& ip, int port,
                                                             const Engine& engine, Kind kind);
  void Accept(Listener& listener, const base::Context& ctx);
  void FollowPortChanges(const base::Context& ctx);
  void ChangePort(const std::string& port);
  // Under change_mu_: puts the portal listener where portal_ip_ and the main port say.
  void PlacePortalLocked();
  static void Close(std::unique_ptr<Listener> listener);

  const Engine& engine_;
  base::Chan<std::string>& port_changes_;
  const ServerOptions options_;
  std::atomic<uint64_t> refused_{0};
  // Every task's context descends from it.
  const std::pair<base::Context, base::CancelFunc> root_;

  // Serialises the changes of listeners; the acceptors never take it, so a change may join one.
  mutable base::Mutex change_mu_;
  std::unique_ptr<Listener> main_;    // under change_mu_
  std::unique_ptr<Listener> portal_;  // under change_mu_
  std::string portal_ip_;             // under change_mu_

  base::Mutex mu_;
  std::vector<Connection> connections_;  // under mu_
  bool stopped_ = false;                 // under mu_
  std::unique_ptr<base::Task> port_task_;
};

}  // namespace zerla::webServer
