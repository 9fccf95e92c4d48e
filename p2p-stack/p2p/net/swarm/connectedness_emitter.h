#pragma once

// connectednessEventEmitter: turns "peer gained / lost a connection" reports of the swarm into
// EvtPeerConnectednessChanged events. Its own task recomputes the peer's connectedness and emits
// only changes, so connection paths never wait on slow subscribers and bursts collapse.
// Threading: AddConn and RemoveConn may be called from any thread; AddConn may wait while the
// queue of new connections is full, but never past Close. Close from one thread, once.

#include <functional>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/signal.h"
#include "base/sync.h"
#include "base/task.h"
#include "p2p-stack/core/event/bus.h"
#include "p2p-stack/core/network/types.h"
#include "p2p-stack/core/peer/peer_id.h"

namespace p2p::swarm {

inline constexpr size_t kNewConnsQueueLength = 32;

class connectednessEventEmitter {
 public:
  using ConnectednessFunc = std::function<network::Connectedness(const peer::ID&)>;

  // Starts the emitter task. `emitter` must outlive Close.
  connectednessEventEmitter(ConnectednessFunc connectedness, event::Emitter& emitter);
  ~connectednessEventEmitter();
  connectednessEventEmitter(const connectednessEventEmitter&) = delete;
  connectednessEventEmitter& operator=(const connectednessEventEmitter&) = delete;

  void AddConn(const peer::ID& p);
  void RemoveConn(const peer::ID& p);
  // Stops the task after it handled every report made before; later reports are dropped.
  void Close();

 private:
  void runEmitter(const base::Context& task_ctx);
  void handleRemovals();
  void notifyPeer(const peer::ID& p, bool force);

  base::RWMutex mx_;
  base::Chan<peer::ID> newConns_{kNewConnsQueueLength};
  base::Mutex removeConnsMx_;
  std::vector<peer::ID> removeConns_;
  // Additions whose wait for room was cut short by Close; the final drain handles them.
  std::vector<peer::ID> lateNewConns_;
  std::unordered_map<peer::ID, network::Connectedness> lastEvent_;
  ConnectednessFunc connectedness_;
  event::Emitter& emitter_;
  base::Signal removeConnNotif_;
  // The emitter's own context and its cancel function.
  std::pair<base::Context, base::CancelFunc> life_ = base::WithCancel(base::Background());
  base::Once<> closeOnce_;
  std::unique_ptr<base::Task> task_;
};

}  // namespace p2p::swarm
