#pragma once

// The daemon's side of the local event socket: listens on zerla-agent.sock and serves every
// connection on a thread of its own (one JSON request, one JSON reply), so code inside the
// daemon can send an event to its own socket and wait for the reply.
//
// Only root and the daemon's own user are served: the socket is 0600 in a 0700 directory and
// every peer's credentials are checked. A connection that sends nothing is dropped at the read
// deadline, and at most `max_connections` are served at once (the rest wait in the backlog), of
// which at most `max_parsing` read and parse their request at once.
// A handler that waits on something else may leave its slot (connection_slot.h): at most
// `max_waiting` such connections at once, refusals counted in WaitingRefused().
//
// Threading: Serve runs on one thread of the owner's; Shutdown and WaitListening may be called
// from any thread. Ownership: the server owns its connection threads and joins them before
// Serve returns; a server is dropped only after its Serve returned (or never ran); the clock
// outlives the server.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/clock.h"
#include "base/event.h"
#include "base/signal.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/time.h"
#include "base/unique_fd.h"
#include "internal/eventReceiver/handle_event.h"
#include "internal/eventSender/unix_conn.h"

namespace zerla::eventReceiver {

// No event needs more; a request past any bound is refused before it is held whole. The count of
// values bounds what its tree costs: a text of tiny values builds one many times its size.
inline constexpr eventSender::ReadLimits kRequestLimits{
    .max_bytes = size_t{1} << 20, .max_depth = 64, .max_values = 4096};

struct EventServerOptions {
  std::string socket_path{};  // eventSender::SocketPath() when empty
  base::Clock* clock = &base::RealClock();
  // For the request, and again for the reply; the handler itself is not limited.
  base::Duration io_timeout = base::seconds(30);
  int max_connections = 64;
  int max_waiting = 64;
  // Requests read and parsed at once: each may cost a few times kRequestLimits.max_bytes. A
  // connection takes its turn once its request starts to arrive.
  int max_parsing = 8;
  std::function<nlohmann::json(const nlohmann::json&)> dispatch = handleEvent;
};

class EventServer {
 public:
  explicit EventServer(EventServerOptions options = {});
  EventServer(const EventServer&) = delete;
  EventServer& operator=(const EventServer&) = delete;

  // The server loop: clears the stop flag, listens (retrying every second), accepts, and after
  // an accept error rebuilds the listener a second later. Returns once Shutdown was called and
  // every connection thread has ended: connections still waiting for their request are cut
  // off, replies under way are finished.
  void Serve();
  // Sets the stop flag and wakes Serve.
  void Shutdown();
  // For tests: waits at most `real_timeout` for the first successful listen.
  [[nodiscard]] bool WaitListening(base::Duration real_timeout) const {
    return listening_.WaitFor(real_timeout);
  }
  // Handlers that could not leave their slot because max_waiting connections waited already.
  [[nodiscard]] uint64_t WaitingRefused() const { return waiting_refused_; }

 private:
  struct Connection {
    std::shared_ptr<eventSender::UnixConn> conn;
    std::unique_ptr<base::Task> task;
    bool done = false;
    bool left_slot = false;  // counted in waiting_, not in active_
  };

  // One try: prepares the directory, replaces the socket file, listens; false on failure.
  [[nodiscard]] bool Listen();
  void AcceptLoop();
  // Waits one second on the clock; false when the stop flag was set meanwhile.
  [[nodiscard]] bool Pause();
  void Start(base::UniqueFd fd);
  void Handle(const base::Context& ctx, eventSender::UnixConn& conn);
  // Waits its turn to parse, then reads the request; nullopt when no turn came in time.
  [[nodiscard]] std::optional<base::Result<nlohmann::json>> ReadRequest(
      const base::Context& ctx, eventSender::UnixConn& conn);
  [[nodiscard]] bool LeaveSlot(std::list<Connection>::iterator entry);
  // Joins the threads of finished connections; with `all`, cuts off and joins every one.
  void Reap(bool all);
  [[nodiscard]] bool PeerAllowed(int fd) const;

  EventServerOptions options_;
  std::atomic<bool> stop_{false};
  base::Signal wake_;  // raised by Shutdown and by every connection that ends
  base::Event listening_;

  base::Mutex mu_;
  base::UniqueFd listener_;
  std::list<Connection> connections_;
  int active_ = 0;
  int waiting_ = 0;
  std::atomic<uint64_t> waiting_refused_{0};
  base::Chan<char> parsing_;  // one value per request being read and parsed
};

// The daemon's event server on the fixed socket path: the server loop and its stop.
void EventHandler();
void Shutdown();

}  // namespace zerla::eventReceiver
