/*
 * Shares one listening socket between several protocols. An accept task passes each connection
 * through the gater and the resource manager, then starts a task that reads the first bytes, looks
 * up the queue registered for that kind and waits for an Accept to take the connection. Until then
 * the tasks own the connection and its scope, and must end both on each path that drops it.
 * Closing cancels contexts to wake the waiting tasks, and a wait group counts them so that a close
 * can wait for them to finish.
 */
#include "p2p-stack/p2p/transport/tcpreuse/listener.h"

#include <list>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/select.h"
#include "p2p-stack/core/network/net_addr.h"
#include "p2p-stack/p2p/transport/tcpreuse/log.h"

namespace p2p::tcpreuse {
namespace {

// The connection's addresses; from its socket addresses when it reports no multiaddresses.
class connAddrs final : public network::ConnMultiaddrs {
 public:
  explicit connAddrs(const network::RawConn& conn) {
    if (const auto* own = dynamic_cast<const network::ConnMultiaddrs*>(&conn)) {
      local_ = own->LocalMultiaddr();
      remote_ = own->RemoteMultiaddr();
      return;
    }
    // An address that cannot be converted becomes an empty multiaddress, so the gater and the logs
    // still get a value.
    local_ = network::FromNetAddr(conn.LocalAddr()).value_or(multiaddr::Multiaddr());
    remote_ = network::FromNetAddr(conn.RemoteAddr()).value_or(multiaddr::Multiaddr());
  }
  multiaddr::Multiaddr LocalMultiaddr() const override { return local_; }
  multiaddr::Multiaddr RemoteMultiaddr() const override { return remote_; }

 private:
  multiaddr::Multiaddr local_;
  multiaddr::Multiaddr remote_;
};

// Reads the first bytes under the identification deadline and tells the kind; on failure the
// connection is closed.
base::Result<std::pair<DemultiplexedConnType, std::shared_ptr<network::ManetTCPConnInterface>>>
identifyConnType(const std::shared_ptr<network::RawConn>& conn) {
  if (auto ok = conn->SetReadDeadline(base::Time::clock::now() + kIdentifyTimeout); !ok) {
    return std::unexpected(WithClose(ok.error(), conn->Close()));
  }
  auto peeked = sampledconn::PeekBytes(conn);
  // PeekBytes leaves the connection open when it fails, so the close happens here.
  if (!peeked) return std::unexpected(WithClose(peeked.error(), conn->Close()));
  auto& [sample, wrapped] = *peeked;
  // Without this the identification deadline would stay on the socket and break the reads of
  // whoever accepts the connection.
  if (auto ok = wrapped->SetReadDeadline(std::nullopt); !ok) {
    return std::unexpected(WithClose(ok.error(), wrapped->Close()));
  }
  return std::pair(Classify(sample), std::move(wrapped));
}

}  // namespace

base::Error WithClose(base::Error err, const base::Result<void>& closed) {
  if (closed) return err;
  return *base::Join({std::move(err), closed.error()});
}

demultiplexedListener::demultiplexedListener(std::shared_ptr<multiplexedListener> socket,
                                             DemultiplexedConnType kind,
                                             std::shared_ptr<kindQueue> queue)
    : socket_(std::move(socket)), kind_(kind), queue_(std::move(queue)) {}

// The socket_ member is destroyed after this body, so the socket stays alive while Close removes
// the kind and waits.
demultiplexedListener::~demultiplexedListener() { (void)Close(); }

base::Result<std::shared_ptr<network::RawConn>> demultiplexedListener::Accept() {
  // The queue's context is derived from the socket's, so this one wait ends when either the kind
  // or the whole socket closes.
  auto conn = queue_->buffer.Pop(queue_->ctx.first);
  if (!conn) return std::unexpected(network::ErrListenerClosed);
  return std::shared_ptr<network::RawConn>(std::move(*conn));
}

network::NetAddr demultiplexedListener::Addr() const { return socket_->Addr(); }

multiaddr::Multiaddr demultiplexedListener::Multiaddr() const {
  return network::FromNetAddr(Addr()).value_or(multiaddr::Multiaddr());
}

base::Result<void> demultiplexedListener::Close() {
  // The destructor calls Close again after an explicit one, and the removal must not run twice.
  // Cancelling first releases a blocked Accept and any classification waiting to deliver to this
  // kind.
  closeOnce_.Do([&] {
    queue_->ctx.second();
    socket_->removeDemultiplexedListener(kind_, *queue_);
  });
  return {};
}

multiplexedListener::multiplexedListener(std::shared_ptr<network::RawListener> listener,
                                         std::shared_ptr<listenerTable> table,
                                         std::vector<std::string> keys,
                                         std::shared_ptr<network::ConnectionGater> gater,
                                         std::shared_ptr<network::ResourceManager> rcmgr,
                                         base::Clock& clock)
    : Listener_(std::move(listener)),
      connGater_(std::move(gater)),
      rcmgr_(std::move(rcmgr)),
      clock_(clock),
      ctx_(base::WithCancel(base::Background())),
      table_(std::move(table)),
      keys_(std::move(keys)) {}

multiplexedListener::~multiplexedListener() {
  // Every owner has let go, so nothing can register here any more; ending the socket ends the
  // accept task, which is joined here.
  (void)Listener_->Close();
  // Wakes an accept task that is waiting for a token instead of in Accept; the join below depends
  // on it.
  ctx_.second();
  accept_task_.reset();
}

base::Result<std::shared_ptr<demultiplexedListener>> multiplexedListener::DemultiplexedListen(
    DemultiplexedConnType kind) {
  if (!IsKnown(kind)) {
    return std::unexpected(base::Error(fmt::format(
        "cannot listen for conn type {}: no connection is ever classified as it", String(kind))));
  }
  std::unique_lock lock(mx_);
  if (listeners_.contains(kind)) {
    return std::unexpected(
        base::Error("listener already exists for this conn type on this address"));
  }
  // As a child of the socket's context, the queue's context is already ended if the socket was
  // closed before this registration.
  auto queue = std::make_shared<kindQueue>(ctx_.first);
  listeners_.emplace(kind, queue);
  return std::make_shared<demultiplexedListener>(shared_from_this(), kind, std::move(queue));
}

base::Result<void> multiplexedListener::Start() {
  // Counted before the task starts, so its own Done cannot come first; if the start fails, the
  // count is taken back here.
  wg_.Add();
  auto task =
      base::Task::Start([this](const base::Context&) { run(); }, {.name = "tcp-demux-accept"});
  if (!task) {
    wg_.Done();
    return std::unexpected(task.error());
  }
  accept_task_ = std::move(*task);
  return {};
}

base::Result<void> multiplexedListener::closeListener() {
  // Several paths lead here: an explicit Close, the last kind's removal and the end of the accept
  // task. Later ones find the work done and report success.
  if (closed_) return {};
  closed_ = true;
  auto result = Listener_->Close();
  ctx_.second();
  for (const std::string& key : keys_) {
    auto it = table_->listeners.find(key);
    if (it != table_->listeners.end() && it->second.get() == this) table_->listeners.erase(it);
  }
  return result;
}

base::Result<void> multiplexedListener::closeLocked() {
  {
    std::unique_lock lock(mx_);
    // The queues stay in listeners_, only cancelled; each leaves the map when its own listener
    // closes.
    for (auto& [kind, queue] : listeners_) queue->ctx.second();
  }
  return closeListener();
}

base::Result<void> multiplexedListener::Close() {
  // No reference is taken here: the accept task calls this, and must never be the one that
  // lets go of the socket last (the socket joins that task when destroyed). Whoever else calls
  // it holds the socket.
  base::Result<void> result;
  {
    std::lock_guard table_lock(table_->mx);
    result = closeLocked();
  }
  // Waits with no lock held: a classification takes mx_ to find its queue and could not finish if
  // this thread kept it.
  wg_.Wait();
  return result;
}

// Close would take the table lock that the caller already holds.
base::Result<void> multiplexedListener::closeUnstarted() { return closeLocked(); }

void multiplexedListener::removeDemultiplexedListener(DemultiplexedConnType kind,
                                                      const kindQueue& queue) {
  bool last = false;
  {
    // The table lock first, as DemultiplexedListen takes them: no registration can slip in
    // between the last kind's going and the socket's closing.
    std::lock_guard table_lock(table_->mx);
    {
      std::unique_lock lock(mx_);
      auto it = listeners_.find(kind);
      // Compares the queue itself and not just the kind, so a call with an old queue cannot remove
      // another registration of the same kind.
      if (it != listeners_.end() && it->second.get() == &queue) listeners_.erase(it);
      last = listeners_.empty();
    }
    if (last) (void)closeListener();
  }
  if (last) wg_.Wait();
}

// The gater is asked before the scope is opened, so a blocked connection takes nothing from the
// resource manager. Without a gater each connection goes on to the resource manager. The caller
// must end the returned scope.
std::shared_ptr<network::ConnManagementScope> multiplexedListener::admit(network::RawConn& conn) {
  const connAddrs addrs(conn);
  if (connGater_ && !connGater_->InterceptAccept(addrs)) {
    logger().Debugf("gater blocked incoming connection on local addr {} from {}",
                    addrs.LocalMultiaddr().String(), addrs.RemoteMultiaddr().String());
    if (auto c = conn.Close(); !c) {
      logger().Warnf("failed to close incoming connection rejected by gater: {}", c.error());
    }
    return nullptr;
  }
  auto scope =
      rcmgr_->OpenConnection(network::Direction::DirInbound, true, addrs.RemoteMultiaddr());
  if (!scope) {
    logger().Debug("resource manager blocked accept of new connection",
                   {{"error", scope.error().Message()}});
    if (auto c = conn.Close(); !c) {
      logger().Warnf("failed to open incoming connection. Rejected by resource manager: {}",
                     c.error());
    }
    return nullptr;
  }
  return *scope;
}

void multiplexedListener::run() {
  // A token per running classification: a full queue stops the accepting.
  base::Chan<bool> tokens(kAcceptQueueSize);
  std::list<std::unique_ptr<base::Task>> classifiers;
  while (true) {
    auto accepted = Listener_->Accept();
    if (!accepted) break;
    std::shared_ptr<network::RawConn> conn = std::move(*accepted);
    // Drops finished tasks at each accept, so the list does not grow with the number of
    // connections served.
    classifiers.remove_if([](const auto& t) { return t->IsFinished(); });
    auto scope = admit(*conn);
    if (!scope) continue;
    bool got_token = false;
    // Blocks while 64 classifications hold tokens, which leaves further connections waiting in the
    // system's backlog. The end of the socket's context breaks the wait without a token; the
    // connection is dropped and the loop ends once Accept fails.
    base::Select(ctx_.first).OnSend(tokens, true, [&](bool ok) { got_token = ok; }).Wait();
    if (!got_token) {
      (void)conn->Close();
      scope->Done();
      logger().Debugf("accept queue full, dropping connection: {}",
                      connAddrs(*conn).RemoteMultiaddr().String());
      continue;
    }
    // The accept task still holds its own count here, so the group cannot reach zero between this
    // Add and the start of the task.
    wg_.Add();
    auto task = base::Task::Start(
        [this, conn, scope, &tokens](const base::Context&) {
          // The wait group is released as classify returns, before the token is taken back. A
          // finished wait therefore does not mean that the task is done with `tokens`, a local of
          // run, which is why run joins the tasks before it returns.
          classify(conn, scope);
          (void)tokens.TryPop();
        },
        {.name = "tcp-demux-conn"});
    if (!task) {
      wg_.Done();
      (void)tokens.TryPop();
      scope->Done();
      (void)conn->Close();
      logger().Debugf("error demultiplexing connection: {}", task.error());
      continue;
    }
    classifiers.push_back(std::move(*task));
  }
  // This task's own count must go before Close, whose wait would otherwise wait for itself.
  wg_.Done();
  (void)Close();
  // Close waited for every classification; their threads only remain to be joined.
  classifiers.clear();
}

void multiplexedListener::classify(const std::shared_ptr<network::RawConn>& conn,
                                   const std::shared_ptr<network::ConnManagementScope>& scope) {
  auto [ctx, cancel] = base::WithTimeout(ctx_.first, kAcceptTimeout, clock_);
  // Declared ahead of the locals below, so they are released before Done can let a waiting Close
  // return.
  base::ScopeExit leave([&, cancel = cancel] {
    cancel();
    wg_.Done();
  });
  // The end of the socket, or of the whole time allowed, also ends the wait for the first bytes.
  base::AfterFuncHandle interrupt =
      base::AfterFunc(ctx, [conn] { (void)conn->SetReadDeadline(base::Time::clock::now()); });
  auto identified = identifyConnType(conn);
  // Stopped before the connection is handed on, since a later firing would set an expired read
  // deadline on a connection that already belongs to the accepting side.
  const bool interrupted = !interrupt.Stop();
  if (!identified) {
    // identifyConnType has already closed the connection, so only the scope is left to end.
    scope->Done();
    logger().Debugf("error demultiplexing connection: {}", identified.error());
    return;
  }
  // From here one Close ends both scope and connection, so the paths below do not call Done
  // themselves.
  auto scoped = std::make_shared<connWithScope>(std::move(identified->second), scope);
  const DemultiplexedConnType kind = identified->first;
  const std::string remote = scoped->RemoteMultiaddr().String();
  if (interrupted) {
    // The deadline that ended the wait may still be set: this connection cannot be handed on.
    (void)scoped->Close();
    logger().Debugf("accept timeout; dropping connection from: {}", remote);
    return;
  }
  std::shared_ptr<kindQueue> queue;
  {
    std::shared_lock lock(mx_);
    // Copies the shared pointer so that the wait below runs without mx_ and the queue outlives its
    // removal from the map. Kind 0 finds nothing here, because DemultiplexedListen refuses it.
    if (auto it = listeners_.find(kind); it != listeners_.end()) queue = it->second;
  }
  if (!queue) {
    if (auto c = scoped->Close(); !c) {
      logger().Debugf(
          "no registered listener for demultiplex connection {}. Error closing the connection {}",
          String(kind), c.error());
    } else {
      logger().Debugf("no registered listener for demultiplex connection {}", String(kind));
    }
    return;
  }
  bool delivered = false;
  bool kind_closed = false;
  // Waits for an Accept, the end of the time allowed or the kind's closing. The 30 seconds began
  // before identification: if the first bytes took 4 seconds, about 26 remain here.
  base::Select()
      .OnSend(queue->buffer, scoped, [&](bool ok) { delivered = ok; })
      .OnDone(ctx, [] {})
      .OnDone(queue->ctx.first, [&] { kind_closed = true; })
      .Wait();
  if (delivered) return;
  (void)scoped->Close();
  // Closing the socket ends both contexts, so a closed kind counts as the cause only while this
  // task's own context is still live.
  if (kind_closed && !ctx.IsDone()) {
    logger().Debugf("no registered listener for demultiplex connection {}", String(kind));
  } else {
    logger().Debugf("accept timeout; dropping connection from: {}", remote);
  }
}

}  // namespace p2p::tcpreuse
