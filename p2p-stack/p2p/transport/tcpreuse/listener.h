#pragma once

// One shared listening TCP socket (multiplexedListener) and the per-kind listeners on it
// (demultiplexedListener). The socket's accept task gates each connection, opens its resource
// scope and starts a classification task, at most kAcceptQueueSize of them at once; each reads
// the first bytes and hands the connection to the kind's Accept.
// Locks: the manager's table lock, then a socket's `mx_`; nothing waits for the table lock while
// holding a socket's. Waiting for a socket's tasks holds neither.
// Ownership: the manager's table holds each socket until it closes; every per-kind listener
// holds its socket too, so a socket lives while anyone can still reach it. Tasks see the socket
// by plain pointer: it joins them before it is destroyed.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/sync.h"
#include "base/task.h"
#include "p2p-stack/core/network/resource_manager.h"
#include "p2p-stack/core/network/transport.h"
#include "p2p-stack/p2p/transport/tcpreuse/conn_type.h"
#include "p2p-stack/p2p/transport/tcpreuse/conn_with_scope.h"

namespace p2p::tcpreuse {

// Classification tasks per socket; accepting pauses while they all run.
inline constexpr int kAcceptQueueSize = 64;
// From the start of a classification to the kind's Accept taking the connection.
inline constexpr base::Duration kAcceptTimeout = std::chrono::seconds(30);
// For the first bytes to arrive; a socket deadline, so real time.
inline constexpr base::Duration kIdentifyTimeout = std::chrono::seconds(5);

class multiplexedListener;

// `err`, joined with the failure of the close that followed it, if any.
[[nodiscard]] base::Error WithClose(base::Error err, const base::Result<void>& closed);

// The manager's sockets by address text, each under the text it was asked for and the text of
// the address it is bound to.
struct listenerTable {
  base::Mutex mx;
  std::map<std::string, std::shared_ptr<multiplexedListener>> listeners;
};

// Where one kind's connections are handed over: unbuffered, so a connection moves only into a
// waiting Accept. Its context ends with the kind's Close or the socket's.
struct kindQueue {
  explicit kindQueue(const base::Context& socket_ctx) : ctx(base::WithCancel(socket_ctx)) {}
  base::Chan<std::shared_ptr<connWithScope>> buffer{0};
  std::pair<base::Context, base::CancelFunc> ctx;
};

// One kind on one shared socket. Closing it ends only this kind, unless it is the socket's last.
class demultiplexedListener final : public network::RawListener {
 public:
  demultiplexedListener(std::shared_ptr<multiplexedListener> socket, DemultiplexedConnType kind,
                        std::shared_ptr<kindQueue> queue);
  ~demultiplexedListener() override;

  // The next connection of this kind, a connWithScope that the caller then owns with its scope;
  // "listener closed" once this kind or the socket is closed.
  [[nodiscard]] base::Result<std::shared_ptr<network::RawConn>> Accept() override;
  // The shared socket's bound address.
  [[nodiscard]] network::NetAddr Addr() const override;
  [[nodiscard]] multiaddr::Multiaddr Multiaddr() const;
  // Always succeeds. Closing the socket's last kind closes the socket and waits for its tasks.
  base::Result<void> Close() override;

 private:
  const std::shared_ptr<multiplexedListener> socket_;
  const DemultiplexedConnType kind_;
  const std::shared_ptr<kindQueue> queue_;
  base::Once<void> closeOnce_;
};

class multiplexedListener final : public std::enable_shared_from_this<multiplexedListener> {
 public:
  // `keys` are the socket's entries in `table`.
  multiplexedListener(std::shared_ptr<network::RawListener> listener,
                      std::shared_ptr<listenerTable> table, std::vector<std::string> keys,
                      std::shared_ptr<network::ConnectionGater> gater,
                      std::shared_ptr<network::ResourceManager> rcmgr, base::Clock& clock);
  ~multiplexedListener();
  multiplexedListener(const multiplexedListener&) = delete;
  multiplexedListener& operator=(const multiplexedListener&) = delete;

  // Registers `kind`: "listener already exists for this conn type on this address" when it is
  // there, and a refusal for a kind that no classification gives.
  [[nodiscard]] base::Result<std::shared_ptr<demultiplexedListener>> DemultiplexedListen(
      DemultiplexedConnType kind);
  // Counts and starts the accept task; its failure to start is returned.
  [[nodiscard]] base::Result<void> Start();
  // Ends every kind and closes the socket, then waits for its tasks. Only the first closing
  // reports the socket's close error.
  base::Result<void> Close();
  // Close for a socket whose accept task never started, with the table lock already held (the
  // failed first registration).
  base::Result<void> closeUnstarted();
  // Takes `queue` out as `kind`'s; the last kind's going closes the socket.
  void removeDemultiplexedListener(DemultiplexedConnType kind, const kindQueue& queue);

  [[nodiscard]] network::NetAddr Addr() const { return Listener_->Addr(); }

 private:
  void run();
  // Gates `conn` and opens its scope; nullptr (the connection closed) when either refuses.
  [[nodiscard]] std::shared_ptr<network::ConnManagementScope> admit(network::RawConn& conn);
  void classify(const std::shared_ptr<network::RawConn>& conn,
                const std::shared_ptr<network::ConnManagementScope>& scope);
  // Cancels every kind and does the closing step; the table lock is held.
  base::Result<void> closeLocked();
  // The closing step, once per socket: closes the socket, cancels its context and takes its
  // entries out of the table (those that are still this socket's). The table lock is held.
  base::Result<void> closeListener();

  const std::shared_ptr<network::RawListener> Listener_;
  std::map<DemultiplexedConnType, std::shared_ptr<kindQueue>> listeners_;
  base::RWMutex mx_;  // over listeners_
  const std::shared_ptr<network::ConnectionGater> connGater_;
  const std::shared_ptr<network::ResourceManager> rcmgr_;
  base::Clock& clock_;
  const std::pair<base::Context, base::CancelFunc> ctx_;
  const std::shared_ptr<listenerTable> table_;
  const std::vector<std::string> keys_;
  bool closed_ = false;  // under the table lock
  base::WaitGroup wg_;   // the accept task and every classification task
  std::unique_ptr<base::Task> accept_task_;
};

}  // namespace p2p::tcpreuse
