/*
 * Accepts raw connections on one task, upgrades them on others and hands the results to callers of
 * Accept. handleIncoming screens a connection, waits on threshold_ and starts upgradeOne, which
 * pushes the upgraded connection into incoming_, where Accept pops it. The listener's context ctx_
 * ties these together: cancelling it ends the accept loop, the running upgrades and their pushes.
 * The accept task alone closes incoming_, after storing the final error in err_, so Start must
 * have run before Accept or Close can finish.
 */
#include "p2p-stack/p2p/net/upgrader/listener.h"

#include <fmt/format.h>

#include "base/select.h"
#include "p2p-stack/core/network/errors.h"
#include "p2p-stack/log/log.h"
#include "p2p-stack/p2p/net/upgrader/upgrader.h"

namespace p2p::upgrader {

namespace {

// Allocated once and not destroyed, so a task still running during program exit can log.
const log::Logger& kLog = *new log::Logger("upgrader");

constexpr base::Duration kFirstBackoff = std::chrono::milliseconds(1);
constexpr base::Duration kMaxBackoff = std::chrono::seconds(1);
// The drop of an untaken connection, so that the peer learns why.
constexpr network::ConnErrorCode kSlowAcceptCode = 0x1002;

}  // namespace

void threshold::Wait() {
  // The count is read again after each wake-up, since another upgrade may have raised it back to
  // the limit.
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (count_ < threshold_) return;
    }
    (void)below_.Wait(base::Background());
  }
}

void threshold::Increment() {
  std::lock_guard lock(mu_);
  // Doesn't check the limit: upgrades already running when Wait returned may all finish and lift
  // the count above it. With a limit of 2 and three running upgrades, it can reach 3.
  ++count_;
}

void threshold::Decrement() {
  {
    std::lock_guard lock(mu_);
    --count_;
  }
  below_.Raise();
}

listener::listener(std::shared_ptr<network::RawListener> raw, network::Transport& transport,
                   std::shared_ptr<upgrader> up)
    : raw_(std::move(raw)),
      transport_(transport),
      upgrader_(std::move(up)),
      rcmgr_(upgrader_->rcmgr_),
      threshold_(network::kAcceptQueueLength),
      ctx_(base::WithCancel(base::Background())) {}

// Close waits for incoming_ to close; the reset then ends the task while the members it uses still
// exist.
listener::~listener() {
  (void)Close();
  accept_task_.reset();
}

void listener::Start() {
  accept_task_.emplace([this](const base::Context& ctx) { handleIncoming(ctx); },
                       base::TaskOptions{.name = "upgrader-accept"});
}

multiaddr::Multiaddr listener::Multiaddr() const { return ToMultiaddr(raw_->Addr()); }

std::string listener::String() const {
  return fmt::format("<stream.Listener {}>", raw_->Addr().Address);
}

// Loops until the context is cancelled or the raw listener fails for good. The raw Accept takes no
// context, so Close has to close the raw listener to get this task out of it.
void listener::handleIncoming(const base::Context& /*task_ctx*/) {
  const base::Context& ctx = ctx_.first;
  base::Clock& clock = *upgrader_->clock_;
  base::Duration backoff{};
  base::Time last_temporary{};
  while (!ctx.IsDone()) {
    auto accepted = raw_->Accept();
    if (!accepted) {
      // A temporary error also ends the loop once the context is cancelled, rather than starting
      // another wait.
      if (!accepted.error().IsTemporary() || ctx.IsDone()) {
        err_ = accepted.error();
        break;
      }
      base::Time now = clock.Now();
      // Errors in quick succession double the wait: 1 ms, 2 ms, 4 ms and so on to 512 ms, then 1
      // s, where it stays. After a 4 ms wait, an error more than 20 ms after the last one starts
      // again at 1 ms.
      if (backoff == base::Duration{} || now - last_temporary > 5 * backoff) {
        backoff = kFirstBackoff;
      } else {
        backoff = std::min(backoff * 2, kMaxBackoff);
      }
      last_temporary = now;
      kLog.Infof("temporary accept error: {}", accepted.error().Message());
      // Waiting on the context as well lets Close cut the back-off short.
      base::Select(ctx).OnDeadline(clock, now + backoff, [] {}).Wait();
      continue;
    }
    backoff = {};
    std::shared_ptr<network::RawConn> conn = std::move(*accepted);
    network::ConnMultiaddrs* addrs = dynamic_cast<network::ConnMultiaddrs*>(conn.get());
    multiaddr::Multiaddr local = addrs ? addrs->LocalMultiaddr() : ToMultiaddr(conn->LocalAddr());
    multiaddr::Multiaddr remote =
        addrs ? addrs->RemoteMultiaddr() : ToMultiaddr(conn->RemoteAddr());

    std::shared_ptr<network::ConnManagementScope> scope;
    if (auto* scoped = dynamic_cast<network::ConnManagementScope*>(conn.get())) {
      // Shares ownership with conn while pointing at its scope interface, so the scope keeps the
      // connection object alive.
      scope = std::shared_ptr<network::ConnManagementScope>(conn, scoped);
    }
    // A connection that brings its own scope skips both the gater and the resource manager here.
    if (!scope) {
      if (auto& gater = upgrader_->connGater_) {
        // Gives the gater the two addresses in the interface it expects, even when the raw
        // connection doesn't implement it.
        struct Addrs final : network::ConnMultiaddrs {
          multiaddr::Multiaddr l, r;
          multiaddr::Multiaddr LocalMultiaddr() const override { return l; }
          multiaddr::Multiaddr RemoteMultiaddr() const override { return r; }
        } view;
        view.l = local;
        view.r = remote;
        if (!gater->InterceptAccept(view)) {
          kLog.Debugf("gater blocked incoming connection on local addr {} from {}", local.String(),
                      remote.String());
          if (auto c = conn->Close(); !c) {
            kLog.Warnf("failed to close incoming connection rejected by gater: {}",
                       c.error().Message());
          }
          continue;
        }
      }
      auto opened = rcmgr_->OpenConnection(network::Direction::DirInbound, true, remote);
      if (!opened) {
        kLog.Debug("resource manager blocked accept of new connection",
                   {{"error", opened.error().Message()}});
        if (auto c = conn->Close(); !c) {
          kLog.Warnf("failed to open incoming connection. Rejected by resource manager: {}",
                     c.error().Message());
        }
        continue;
      }
      scope = *opened;
    }

    // Holds back this one accepted connection while too many upgraded ones wait; later ones stay
    // with the raw listener.
    threshold_.Wait();
    kLog.Debugf("listener {} got connection: {} <---> {}", String(), local.String(),
                remote.String());
    // Finished upgrades are joined when the next one starts: the list holds the running ones.
    upgrades_.remove_if([](const base::Task& t) { return t.IsFinished(); });
    // The upgrade keeps to the listener's context: leaving the task's scope waits for it.
    upgrades_.emplace_back(
        [this, conn = std::move(conn), scope = std::move(scope)](const base::Context&) mutable {
          upgradeOne(std::move(conn), std::move(scope));
        },
        base::TaskOptions{.name = "upgrader-conn", .stack_size = 1024 * 1024});
  }
  (void)raw_->Close();
  // Reached without an error when the loop condition saw the cancelled context.
  if (!err_) err_ = network::ErrListenerClosed;
  // The upgrades go before incoming_ closes, as they may still be pushing into it.
  upgrades_.clear();
  incoming_.Close();
}

void listener::upgradeOne(std::shared_ptr<network::RawConn> conn,
                          std::shared_ptr<network::ConnManagementScope> scope) {
  // One time-out covers both the upgrade and the wait for a caller to take the result.
  auto [ctx, cancel] = base::WithTimeout(ctx_.first, upgrader_->acceptTimeout_, *upgrader_->clock_);
  // Copied now because conn is moved into Upgrade, and the log lines below still need them.
  std::string local = conn->LocalAddr().Address;
  std::string remote = conn->RemoteAddr().Address;
  auto upgraded = upgrader_->Upgrade(ctx, transport_, std::move(conn),
                                     network::Direction::DirInbound, peer::ID(), std::move(scope));
  if (!upgraded) {
    kLog.Debugf("accept upgrade error: {} ({} <--> {})", upgraded.error().Message(), local, remote);
    cancel();
    return;
  }
  auto conn_up = std::move(*upgraded);
  kLog.Debugf("listener {} accepted connection: {} <--> {}", String(), local, remote);
  // Counted before the push because incoming_ has no buffer: the push lasts until Accept takes the
  // connection or the context ends. Both outcomes reach the Decrement below.
  threshold_.Increment();
  if (!incoming_.Push(ctx, conn_up)) {
    // A push that failed because the listener is closing isn't the caller's slowness, so it isn't
    // logged.
    if (!ctx_.first.IsDone()) kLog.Warn("listener dropped connection due to slow accept");
    (void)conn_up->CloseWithError(kSlowAcceptCode);
  }
  threshold_.Decrement();
  cancel();
}

base::Result<std::shared_ptr<network::CapableConn>> listener::Accept() {
  while (true) {
    auto conn = incoming_.Pop(base::Background());
    if (!conn) {
      // err_ was written before incoming_ closed.
      if (err_->Message().find("use of closed network connection") != std::string::npos) {
        // Turns the raw listener's closed-socket text into the common error that callers compare
        // with.
        return std::unexpected(network::ErrListenerClosed);
      }
      return std::unexpected(*err_);
    }
    // The connection may have died while it waited to be taken, so the caller gets the next one.
    if ((*conn)->IsClosed()) continue;
    return std::move(*conn);
  }
}

base::Result<void> listener::Close() {
  // Closes the raw listener first to release a blocked accept, then cancels the upgrades, then
  // closes connections still being handed over until incoming_ closes. A concurrent second caller
  // waits for all this and gets the same result.
  std::call_once(close_once_, [&] {
    close_result_ = raw_->Close();
    ctx_.second();
    while (true) {
      auto conn = incoming_.Pop(base::Background());
      if (!conn) break;
      (void)(*conn)->Close();
    }
  });
  return close_result_;
}

}  // namespace p2p::upgrader
