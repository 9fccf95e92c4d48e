#pragma once

// WebSocketBroadcast: the fan-out hub of a WebSocket feed. Run, the hub's loop, takes clients
// and messages from three unbuffered queues and writes every message to every client, one after
// the other. The client set lives with the hub, not with Run: while Run does not run, AddClient
// and RemoveClient change it directly, so a subscriber's handler never waits for a loop that is
// off, and the clients are still there when Run starts again.
// Threading: every member is thread-safe. Send blocks for at most 100 ms; AddClient and
// RemoveClient for at most the broadcast in progress; a client write for at most 1 s, after
// which that client is dropped, so one stalled subscriber cannot hold up the feed.
// Ownership: clients are shared with their handlers; a dropped client is closed.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/event.h"
#include "base/sync.h"
#include "base/time.h"
#include "internal/dataPlane/p2p/stack_names.h"
#include "internal/util/ws_conn.h"

namespace zerla::p2p {

inline constexpr base::Duration kSendTimeout = base::milliseconds(100);
inline constexpr base::Duration kClientWriteTimeout = base::seconds(1);
// Each subscriber holds a socket and a task; beyond this many a new one is closed at once.
inline constexpr size_t kMaxClients = 64;

class WebSocketBroadcast {
 public:
  using Client = std::shared_ptr<util::WebSocketConn>;

  // `clock` times Send and the client writes; it outlives the hub.
  explicit WebSocketBroadcast(base::Clock& clock = base::RealClock(),
                              size_t max_clients = kMaxClients)
      : clock_(clock), max_clients_(max_clients) {}
  WebSocketBroadcast(const WebSocketBroadcast&) = delete;
  WebSocketBroadcast& operator=(const WebSocketBroadcast&) = delete;

  // The loop's queues, all unbuffered: a push completes when Run takes it. Subscribers' handlers
  // go through AddClient and RemoveClient rather than these two.
  base::Chan<Client> Register{0};
  base::Chan<Client> Unregister{0};
  base::Chan<std::string> Broadcast{0};

  // The current subscribers.
  [[nodiscard]] std::vector<Client> Clients() const;
  // Subscribers closed on arrival because the hub had max_clients already.
  [[nodiscard]] uint64_t RefusedClients() const { return refused_.load(); }

  // Hands `client` to Run through Register, or adds it at once when Run is not running.
  void AddClient(Client client);
  // The same through Unregister. The connection is not closed here.
  void RemoveClient(const Client& client);

  // Offers `message` to Broadcast: true once Run has taken it, false when it did not within
  // 100 ms and the message is lost.
  bool Offer(std::string message);

  // A HolePunchEvent of the four texts, stamped now, offered to Broadcast.
  void Send(std::string_view peer_id, std::string_view msg, std::string_view event_type,
            std::string_view mechanism);

  // The loop, until `ctx` is done. Adds itself to `wg` while it runs. One Run at a time.
  void Run(const base::Context& ctx, base::WaitGroup& wg);

 private:
  // Pushes `client` on `queue` while Run runs; false, having pushed nothing, once Run is off.
  bool HandToRun(base::Chan<Client>& queue, const Client& client);
  void WriteToAll(const std::string& message);
  // Adds `client` under mu_, or refuses it when the hub is full: false.
  bool InsertLocked(Client client);

  base::Clock& clock_;
  const size_t max_clients_;
  std::atomic<uint64_t> refused_{0};
  mutable base::Mutex mu_;
  std::unordered_set<Client> clients_;  // under mu_
  // While Run runs: fired as it stops, so that a handler waiting on a queue gives up. Under mu_.
  std::shared_ptr<base::Event> run_stopped_;
};

// The process-wide hub of the hole-punch event feed: made on first use, never destroyed, so its
// clients outlive data-plane restarts.
[[nodiscard]] WebSocketBroadcast& HolePunchHub();

// A subscriber's handler, after the upgrade: registers `client` on `hub`, calls `registered`
// (when given), reads until the connection fails or `ctx` is done, then unregisters and closes it.
void Subscribe(WebSocketBroadcast& hub, const WebSocketBroadcast::Client& client,
               const base::Context& ctx, const std::function<void()>& registered = {});

}  // namespace zerla::p2p
