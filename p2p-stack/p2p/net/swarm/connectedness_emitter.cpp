#include "p2p-stack/p2p/net/swarm/connectedness_emitter.h"

#include <mutex>
#include <utility>

#include "base/select.h"
#include "p2p-stack/core/event/events.h"

namespace p2p::swarm {

connectednessEventEmitter::connectednessEventEmitter(ConnectednessFunc connectedness,
                                                     event::Emitter& emitter)
    : connectedness_(std::move(connectedness)), emitter_(emitter) {
  task_ = std::make_unique<base::Task>(
      [this](const base::Context& task_ctx) { runEmitter(task_ctx); },
      base::TaskOptions{.name = "swarm-connevt", .stack_size = 128 * 1024});
}

connectednessEventEmitter::~connectednessEventEmitter() { Close(); }

void connectednessEventEmitter::AddConn(const peer::ID& p) {
  std::shared_lock lock(mx_);
  if (life_.first.IsDone()) return;
  // The wait for room wakes on Close, which takes mx_ for writing only after cancelling: the
  // report then goes to the final drain instead of being lost or holding up the shutdown.
  if (!newConns_.Push(life_.first, p)) {
    std::lock_guard guard(removeConnsMx_);
    lateNewConns_.push_back(p);
  }
}

void connectednessEventEmitter::RemoveConn(const peer::ID& p) {
  std::shared_lock lock(mx_);
  if (life_.first.IsDone()) return;
  {
    std::lock_guard guard(removeConnsMx_);
    removeConns_.push_back(p);
  }
  removeConnNotif_.Raise();
}

void connectednessEventEmitter::Close() {
  closeOnce_.Do([this] {
    life_.second();
    task_->Join();
  });
}

void connectednessEventEmitter::runEmitter(const base::Context& /*task_ctx*/) {
  for (;;) {
    bool ended = false;
    base::Select()
        .OnDone(life_.first, [&] { ended = true; })
        .OnSignal(removeConnNotif_, [&] { handleRemovals(); })
        .OnReceive(newConns_, [&](peer::ID p) { notifyPeer(p, true); })
        .Wait();
    if (ended) break;
  }
  // Once every report under way has finished (they hold mx_ shared), later ones see the end and
  // return. The drain then runs without mx_: it reads the swarm's connection table, and addConn
  // reports while holding a lock it took under that table.
  { std::unique_lock barrier(mx_); }
  for (;;) {
    bool handled = false;
    if (removeConnNotif_.TryTake()) {
      handleRemovals();
      handled = true;
    }
    if (std::optional<peer::ID> p = newConns_.TryPop()) {
      notifyPeer(*p, true);
      handled = true;
    }
    if (!handled) break;
  }
  std::vector<peer::ID> late;
  {
    std::lock_guard guard(removeConnsMx_);
    late.swap(lateNewConns_);
  }
  for (const peer::ID& p : late) notifyPeer(p, true);
}

void connectednessEventEmitter::handleRemovals() {
  std::vector<peer::ID> removed;
  {
    std::lock_guard guard(removeConnsMx_);
    removed.swap(removeConns_);
  }
  for (const peer::ID& p : removed) notifyPeer(p, false);
}

void connectednessEventEmitter::notifyPeer(const peer::ID& p, bool force) {
  auto it = lastEvent_.find(p);
  network::Connectedness old =
      it == lastEvent_.end() ? network::Connectedness::NotConnected : it->second;
  network::Connectedness now = connectedness_(p);
  if (now == network::Connectedness::NotConnected) {
    if (it != lastEvent_.end()) lastEvent_.erase(it);
  } else {
    lastEvent_[p] = now;
  }
  if (now != old || (force && now == network::Connectedness::NotConnected)) {
    (void)emitter_.Emit(event::EvtPeerConnectednessChanged{.Peer = p, .Connectedness = now});
  }
}

}  // namespace p2p::swarm
