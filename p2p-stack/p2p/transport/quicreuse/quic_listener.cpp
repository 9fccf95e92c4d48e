/*
 * Shares one QUIC listener among several protocols by ALPN name. During the handshake chooseConfig
 * picks the TLS configuration of a registered protocol; afterwards the accept task looks the
 * negotiated name up again and queues the connection at that protocol's own listener, where Accept
 * takes it. The map of protocols and stopped_ are guarded by protocolsMu_. Closing a protocol's
 * listener unregisters only its own names, while closing the shared one ends the accept task,
 * which then stops the registered queues and gives back the transport reference.
 */
#include "p2p-stack/p2p/transport/quicreuse/quic_listener.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/chan.h"
#include "p2p-stack/core/network/transport.h"
#include "p2p-stack/p2p/transport/quicreuse/log.h"
#include "p2p-stack/p2p/transport/quicreuse/quic_multiaddr.h"

namespace p2p::quicreuse {

// The connections of one protocol on a shared socket.
class protocolListener final : public QUICListener {
 public:
  protocolListener(base::Endpoint addr, std::vector<multiaddr::Multiaddr> addrs,
                   std::function<void()> remove)
      : addr_(addr), addrs_(std::move(addrs)), remove_(std::move(remove)) {}
  ~protocolListener() override { (void)Close(); }

  // False when the queue is full or closed.
  bool Offer(const std::shared_ptr<::quic::Connection>& conn);
  // The accept task ended: queued connections may still be taken.
  void Stop() { queue_.Close(); }

  base::Result<std::shared_ptr<::quic::Connection>> Accept(const base::Context& ctx) override {
    auto conn = queue_.Pop(ctx);
    if (conn) return std::move(*conn);
    // Only the queue's closed error becomes ErrListenerClosed; others, such as a cancelled
    // context, pass unchanged.
    if (conn.error().Is(base::kChanClosed)) return std::unexpected(network::ErrListenerClosed);
    return std::unexpected(std::move(conn).error());
  }
  base::Endpoint Addr() const override { return addr_; }
  std::vector<multiaddr::Multiaddr> Multiaddrs() const override { return addrs_; }
  base::Result<void> Close() override {
    std::call_once(closeOnce_, [this] {
      // Unregistered first, so the accept task queues nothing more.
      remove_();
      queue_.Close();
      // Run offers under protocolsMu_, which remove has taken and released by now, so no push is
      // under way and the connections nobody accepted can be drained.
      while (auto conn = queue_.TryPop()) {
        (void)(*conn)->CloseWithError(kClosingErrorCode, "closing");
      }
    });
    return {};
  }

 private:
  const base::Endpoint addr_;
  const std::vector<multiaddr::Multiaddr> addrs_;
  const std::function<void()> remove_;
  base::Chan<std::shared_ptr<::quic::Connection>> queue_{kAcceptQueueLength};
  std::once_flag closeOnce_;
};

// Not inlined into the accept loop, where GCC 12 misreads the queue's slot as uninitialised.
[[gnu::noinline]] bool protocolListener::Offer(const std::shared_ptr<::quic::Connection>& conn) {
  // Called with protocolsMu_ held, so it must not wait for room: a full queue turns the connection
  // away.
  return queue_.TryPush(conn);
}

quicListener::quicListener(std::shared_ptr<refcountedTransport> transport)
    : transport_(std::move(transport)) {}

quicListener::~quicListener() { (void)Close(); }

base::Result<std::shared_ptr<quicListener>> quicListener::newQuicListener(
    std::shared_ptr<refcountedTransport> transport, const ::quic::Config& server_config) {
  auto addr = ToQuicMultiaddr(transport->LocalAddr(), ::quic::protocol::kVersion1);
  if (!addr) return std::unexpected(std::move(addr).error());
  std::shared_ptr<quicListener> ln(new quicListener(std::move(transport)));
  ln->addrs_ = {std::move(*addr)};
  // The callbacks live on in the QUIC listener that this object owns, so a strong pointer in them
  // would form a cycle and the destructor would not run.
  std::weak_ptr<quicListener> weak = ln;

  ::quic::handshake::TLSConfig tls;
  tls.SessionTicketsDisabled = true;
  tls.GetConfigForClient = [weak](::quic::handshake::ClientHelloInfo& hello)
      -> base::Result<std::optional<::quic::handshake::TLSConfig>> {
    auto self = weak.lock();
    if (!self) return std::unexpected(network::ErrListenerClosed);
    return self->chooseConfig(hello);
  };
  ::quic::Config config = server_config.Clone();
  config.AllowConnectionWindowIncrease = [weak](::quic::Connection& conn, uint64_t size) {
    auto self = weak.lock();
    return self && self->allowWindowIncrease(conn, size);
  };
  auto l = ln->transport_->Transport().Listen(&tls, &config);
  if (!l) return std::unexpected(std::move(l).error());
  ln->l_ = std::move(*l);
  // The destructor joins the task before the record goes.
  auto task = base::Task::Start([self = ln.get()](const base::Context& ctx) { self->Run(ctx); },
                                base::TaskOptions{.name = "quic-accept"});
  if (!task) {
    (void)ln->l_->Close();
    return std::unexpected(std::move(task).error());
  }
  ln->acceptTask_ = std::move(*task);
  return ln;
}

base::Result<std::optional<::quic::handshake::TLSConfig>> quicListener::chooseConfig(
    ::quic::handshake::ClientHelloInfo& hello) {
  std::lock_guard lock(protocolsMu_);
  // The client's order decides: an offer of [a, b] with b and c registered gives b's
  // configuration.
  for (const std::string& proto : hello.SupportedProtos) {
    auto it = protocols_.find(proto);
    if (it == protocols_.end()) continue;
    const auto& tls = it->second.tlsConf;
    if (tls.GetConfigForClient) {
      auto chosen = tls.GetConfigForClient(hello);
      // An error or a configuration from the protocol's own callback is final; an empty answer
      // falls back to the static configuration. The callback runs with protocolsMu_ held, which
      // holds up Add, remove and the accept task meanwhile.
      if (!chosen || *chosen) return chosen;
    }
    return tls;
  }
  return std::unexpected(base::Errorf("no supported protocol found. offered: [{}]",
                                      fmt::join(hello.SupportedProtos, " ")));
}

bool quicListener::allowWindowIncrease(::quic::Connection& conn, uint64_t size) {
  const std::string proto = conn.ConnectionState().TLS.NegotiatedProtocol;
  std::lock_guard lock(protocolsMu_);
  auto it = protocols_.find(proto);
  // A protocol removed since the handshake gets no larger window, while one registered without a
  // function is always granted it.
  if (it == protocols_.end()) return false;
  return !it->second.allowWindowIncrease || it->second.allowWindowIncrease(conn, size);
}

base::Result<std::shared_ptr<QUICListener>> quicListener::Add(
    const ::quic::handshake::TLSConfig& tls, AllowWindowIncreaseFunc allow,
    std::function<void()> on_removed) {
  std::lock_guard lock(protocolsMu_);
  if (tls.NextProtos.empty()) return std::unexpected(base::Error("no ALPN found in tls.Config"));
  // The names are all checked before one is registered, so a clash on the second of two leaves the
  // first unregistered.
  for (const std::string& proto : tls.NextProtos) {
    if (protocols_.contains(proto)) {
      return std::unexpected(base::Errorf("already listening for protocol {}", proto));
    }
  }
  std::weak_ptr<quicListener> weak = weak_from_this();
  auto ln = std::make_shared<protocolListener>(
      l_->Addr(), addrs_, [weak, protos = tls.NextProtos, on_removed = std::move(on_removed)] {
        // on_removed runs after remove has released the lock, and even if the shared listener is
        // gone. It is called unchecked, so it must not be empty.
        if (auto self = weak.lock()) self->remove(protos);
        on_removed();
      });
  // Accepting may have ended already: the protocol then reads as closed at once.
  if (stopped_) ln->Stop();
  for (const std::string& proto : tls.NextProtos) {
    // Each name gets its own entry, but they share one listener and so one queue.
    protocols_[proto] = protoConf{ln, tls, allow};
  }
  return ln;
}

void quicListener::remove(const std::vector<std::string>& protos) {
  std::lock_guard lock(protocolsMu_);
  for (const std::string& proto : protos) protocols_.erase(proto);
}

void quicListener::Run(const base::Context& ctx) {
  while (true) {
    auto conn = l_->Accept(ctx);
    // A closed QUIC listener or socket, or any other failure, ends accepting on this socket.
    if (!conn) break;
    const std::string proto = (*conn)->ConnectionState().TLS.NegotiatedProtocol;
    std::optional<std::pair<uint64_t, const char*>> refusal;
    {
      std::lock_guard lock(protocolsMu_);
      auto it = protocols_.find(proto);
      if (it == protocols_.end()) {
        // The protocol went away after the handshake chose it; the others go on.
        logger().Warnf("negotiated unknown protocol: {}", proto);
        refusal = {kClosingErrorCode, "closing"};
      } else if (!it->second.ln->Offer(*conn)) {
        refusal = {kQueueFullErrorCode, "queue full"};
      }
    }
    // Closing waits for the connection's loop, which may want the protocol lock.
    if (refusal) (void)(*conn)->CloseWithError(refusal->first, refusal->second);
  }
  {
    // Setting stopped_ and closing the queues under one lock leaves no gap for Add: a new protocol
    // is either in the map by now or sees stopped_.
    std::lock_guard lock(protocolsMu_);
    stopped_ = true;
    for (auto& [proto, conf] : protocols_) conf.ln->Stop();
  }
  // Given back here rather than in Close, so a listener whose accepting fails by itself also lets
  // go of the socket.
  transport_->DecreaseCount();
}

base::Result<void> quicListener::Close() {
  // l_ is unset when Listen failed, and the destructor still comes through here.
  if (!l_) return {};
  // Closing l_ first makes the Accept in Run fail, which ends the task that Join waits for. The
  // accept task itself must not call this, as it would wait for its own end.
  auto result = l_->Close();
  if (acceptTask_) acceptTask_->Join();
  return result;
}

}  // namespace p2p::quicreuse
