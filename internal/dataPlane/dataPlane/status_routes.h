#pragma once

// The data plane's two WebSocket routes, in the form the management API mounts: each takes the
// connected socket and its upgrade request, already read, and holds the calling thread until the
// client goes or `ctx` is done. Until the management API serves them, RouteServer does, on the
// loopback address only.
// Threading: the handlers may run on any number of threads at once. RouteServer is thread-safe;
// its destructor blocks until every connection's handler has ended.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/unique_fd.h"
#include "internal/util/ws_conn.h"

namespace zerla::dataPlane {

inline constexpr std::string_view kStatusRoute = "/api/v1/dataplane/status/ws";
inline constexpr std::string_view kHolePunchEventRoute = "/api/v1/dataplane/holepunchevent/ws";

// The status feed: a subscriber of StatusHub that gets a full report at once (a blocking
// status-changed signal right after it registers).
void GetStatusWebSocket(base::UniqueFd socket, const util::UpgradeRequest& request,
                        const base::Context& ctx);
// The hole-punch event feed: a subscriber of HolePunchHub.
void GetHolePunchEvent(base::UniqueFd socket, const util::UpgradeRequest& request,
                       const base::Context& ctx);

// Each connection holds a socket and a task; beyond this many a new one is closed at once.
inline constexpr size_t kMaxRouteConnections = 128;

class RouteServer {
 public:
  // Listens on 127.0.0.1:`port`, 0 for one the system picks, and serves the two routes; any
  // other path is answered 404.
  [[nodiscard]] static base::Result<std::unique_ptr<RouteServer>> Listen(
      int port, size_t max_connections = kMaxRouteConnections);
  ~RouteServer();
  RouteServer(const RouteServer&) = delete;
  RouteServer& operator=(const RouteServer&) = delete;

  [[nodiscard]] int Port() const { return port_; }
  // Connections closed on arrival because max_connections were open.
  [[nodiscard]] uint64_t RefusedConnections() const { return refused_.load(); }

 private:
  RouteServer(base::UniqueFd listener, int port, size_t max_connections);
  void Accept(const base::Context& ctx);
  void Serve(base::UniqueFd socket, const base::Context& ctx);

  base::UniqueFd listener_;
  const int port_;
  const size_t max_connections_;
  std::atomic<uint64_t> refused_{0};
  base::Mutex mu_;
  std::vector<std::unique_ptr<base::Task>> connections_;  // under mu_
  std::unique_ptr<base::Task> acceptor_;
};

}  // namespace zerla::dataPlane
