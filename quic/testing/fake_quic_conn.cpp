/*
 * Stands in for real connections in tests of the code that creates and drives them. Handler calls
 * are recorded under mu_, and whatever ends a connection goes through Finish, which stores the
 * cause and fires finished_ to make run return. Config changes take another path: updateConfig
 * queues them, and run applies them and wakes the tests waiting on changed_. The factory replaces
 * the newConnection and newClientConnection functions, keeps what its own versions build and
 * counts the connections that ended.
 */
#include "quic/testing/fake_quic_conn.h"

#include <chrono>
#include <utility>

#include "base/select.h"

namespace quic::testing {
namespace {

// Bounds the waits below: one whose condition still fails after ten seconds returns false instead
// of hanging the test.
constexpr auto kWatchdog = std::chrono::seconds(10);

base::Error NotSupported() { return base::Error("fake connection: not supported"); }

}  // namespace

// The Config is copied, so later changes reach only this connection's own; a null pointer gives a
// default one.
FakeQuicConn::FakeQuicConn(base::Context ctx, std::optional<base::CancelFunc> cancel,
                           const Config* config)
    : ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      config_(config != nullptr ? *config : Config{}) {}

std::vector<FakeQuicConn::Packet> FakeQuicConn::Packets() const {
  std::lock_guard lock(mu_);
  return packets_;
}

std::vector<base::Error> FakeQuicConn::Destroyed() const {
  std::lock_guard lock(mu_);
  return destroyed_;
}

std::vector<qerr::TransportErrorCode> FakeQuicConn::ClosedWith() const {
  std::lock_guard lock(mu_);
  return closed_with_;
}

bool FakeQuicConn::WaitForPackets(size_t n) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, kWatchdog, [&] { return packets_.size() >= n; });
}

// pred runs with mu_ held, so it must not call methods that lock mu_, such as CurrentConfig.
bool FakeQuicConn::WaitForConfig(const std::function<bool(const Config&)>& pred) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, kWatchdog, [&] { return pred(config_); });
}

Config FakeQuicConn::CurrentConfig() const {
  std::lock_guard lock(mu_);
  return config_;
}

// The first cause wins and later calls return early, so the cancel function and the hook run at
// most once. cause_ must be set before finished_ fires, because run dereferences it on waking. mu_
// is released first so that the hook can call back into the connection, for example to read
// Packets.
void FakeQuicConn::Finish(base::Error err) {
  {
    std::lock_guard lock(mu_);
    if (cause_) return;
    cause_ = err;
  }
  if (cancel_) (*cancel_)(err);
  finished_.Fire();
  if (on_finish_) on_finish_();
}

void FakeQuicConn::End(base::Error err) { Finish(std::move(err)); }

base::Error FakeQuicConn::run() {
  run_started_.Fire();
  for (;;) {
    // Reads the Config as a real run loop does while it handles packets.
    seen_window_ = config_.InitialStreamReceiveWindow;
    bool done = false;
    base::Select()
        .OnEvent(finished_, [&] { done = true; })
        .OnReceive(updates_,
                   [&](std::function<void(Config&)> update) {
                     std::lock_guard lock(mu_);
                     update(config_);
                     changed_.notify_all();
                   })
        .Wait();
    if (done) break;
  }
  std::lock_guard lock(mu_);
  return *cause_;
}

bool FakeQuicConn::updateConfig(std::function<void(Config&)> update) {
  // Only queues the change: CurrentConfig shows it once run has taken it from the channel.
  return updates_.TryPush(std::move(update));
}

base::Result<std::shared_ptr<Connection>> FakeQuicConn::NextConnection(const base::Context&) {
  return std::unexpected(NotSupported());
}

void FakeQuicConn::closeWithTransportError(qerr::TransportErrorCode code) {
  {
    std::lock_guard lock(mu_);
    // Recorded even if the connection has already ended, though Finish then keeps the earlier
    // cause.
    closed_with_.push_back(code);
  }
  Finish(base::Error("fake connection: closed with a transport error"));
}

void FakeQuicConn::destroy(base::Error err) {
  {
    std::lock_guard lock(mu_);
    destroyed_.push_back(err);
  }
  Finish(std::move(err));
}

void FakeQuicConn::handlePacket(receivedPacket p) {
  std::lock_guard lock(mu_);
  // The bytes are copied, so the record does not depend on the packet's buffer.
  packets_.push_back(Packet{base::Bytes(p.data.begin(), p.data.end()), p.remote_addr});
  changed_.notify_all();
}

base::Result<std::shared_ptr<Stream>> FakeQuicConn::AcceptStream(const base::Context&) {
  return std::unexpected(NotSupported());
}
base::Result<std::shared_ptr<ReceiveStream>> FakeQuicConn::AcceptUniStream(const base::Context&) {
  return std::unexpected(NotSupported());
}
base::Result<void> FakeQuicConn::CloseWithError(qerr::ApplicationErrorCode, std::string_view) {
  Finish(base::Error("fake connection: closed by the application"));
  return {};
}
base::Result<std::shared_ptr<Stream>> FakeQuicConn::OpenStream() {
  return std::unexpected(NotSupported());
}
base::Result<std::shared_ptr<Stream>> FakeQuicConn::OpenStreamSync(const base::Context&) {
  return std::unexpected(NotSupported());
}
base::Result<std::shared_ptr<SendStream>> FakeQuicConn::OpenUniStream() {
  return std::unexpected(NotSupported());
}
base::Result<std::shared_ptr<SendStream>> FakeQuicConn::OpenUniStreamSync(const base::Context&) {
  return std::unexpected(NotSupported());
}
base::Result<base::Bytes> FakeQuicConn::ReceiveDatagram(const base::Context&) {
  return std::unexpected(NotSupported());
}
base::Result<void> FakeQuicConn::SendDatagram(base::ByteSpan) {
  return std::unexpected(NotSupported());
}

FakeConnFactory::FakeConnFactory()
    : saved_server_(newConnection), saved_client_(newClientConnection) {
  newConnection = [this](serverConnArgs args) -> base::Result<std::shared_ptr<quicConn>> {
    auto conn = std::make_shared<FakeQuicConn>(args.ctx, args.cancel, args.config);
    // The hook holds `this`, so connections must end before the factory is destroyed.
    conn->OnFinish([this] { CountEnded(); });
    // Runs before mu_ is taken: if the callback ends the connection, CountEnded locks mu_ itself
    // and would otherwise deadlock.
    if (OnServer) OnServer(*conn, args);
    std::lock_guard lock(mu_);
    server_.push_back(conn);
    // Moved only now, after the constructor and OnServer have used it. Both vectors grow under one
    // lock, so equal indexes in them mean the same connection.
    server_args_.push_back(std::move(args));
    built_.notify_all();
    return conn;
  };
  newClientConnection = [this](clientConnArgs args) -> base::Result<std::shared_ptr<quicConn>> {
    // With no cancel function, Finish leaves a client connection's context alone.
    auto conn = std::make_shared<FakeQuicConn>(args.ctx, std::nullopt, args.config);
    conn->OnFinish([this] { CountEnded(); });
    if (OnClient) OnClient(*conn, args);
    std::lock_guard lock(mu_);
    client_.push_back(conn);
    client_args_.push_back(std::move(args));
    built_.notify_all();
    return conn;
  };
}

FakeConnFactory::~FakeConnFactory() {
  // Puts back what the constructor found, so nested factories must be destroyed in reverse order.
  newConnection = saved_server_;
  newClientConnection = saved_client_;
}

std::vector<std::shared_ptr<FakeQuicConn>> FakeConnFactory::Server() const {
  std::lock_guard lock(mu_);
  return server_;
}
std::vector<std::shared_ptr<FakeQuicConn>> FakeConnFactory::Client() const {
  std::lock_guard lock(mu_);
  return client_;
}
std::vector<serverConnArgs> FakeConnFactory::ServerArgs() const {
  std::lock_guard lock(mu_);
  return server_args_;
}
std::vector<clientConnArgs> FakeConnFactory::ClientArgs() const {
  std::lock_guard lock(mu_);
  return client_args_;
}
bool FakeConnFactory::WaitForServer(size_t n) const {
  std::unique_lock lock(mu_);
  return built_.wait_for(lock, kWatchdog, [&] { return server_.size() >= n; });
}
bool FakeConnFactory::WaitForClient(size_t n) const {
  std::unique_lock lock(mu_);
  return built_.wait_for(lock, kWatchdog, [&] { return client_.size() >= n; });
}

bool FakeConnFactory::WaitForEnded(size_t n) const {
  std::unique_lock lock(mu_);
  return built_.wait_for(lock, kWatchdog, [&] { return ended_ >= n; });
}

// Server and client connections share this count: one of each ending satisfies WaitForEnded(2).
void FakeConnFactory::CountEnded() {
  std::lock_guard lock(mu_);
  ++ended_;
  built_.notify_all();
}

}  // namespace quic::testing
