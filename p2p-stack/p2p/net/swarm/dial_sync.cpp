/*
 * Lets concurrent callers share one dial per peer. Dial takes a reference on the peer's entry,
 * which starts a worker task if there is none, then sends its request and waits for the answer
 * without holding the mutex. The caller that brings the count back to zero cancels, closes and
 * removes the entry under the mutex.
 */
#include "p2p-stack/p2p/net/swarm/dial_sync.h"

#include <mutex>
#include <string>

#include "p2p-stack/core/network/context.h"
#include "p2p-stack/p2p/net/swarm/dial_error.h"

namespace p2p::swarm {

dialSync::~dialSync() {
  // The tasks are taken out under the lock but destroyed after it is released, because destroying
  // a task waits for its worker to end.
  std::list<std::unique_ptr<base::Task>> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  workers.clear();
}

std::shared_ptr<dialSync::activeDial> dialSync::getActiveDial(const peer::ID& peer) {
  std::lock_guard lock(mutex_);
  std::shared_ptr<activeDial>& ad = dials_[peer];
  if (!ad) {
    ad = std::make_shared<activeDial>(base::WithCancel(base::Background()));
    workers_.remove_if([](const std::unique_ptr<base::Task>& t) { return t->IsFinished(); });
    workers_.push_back(std::make_unique<base::Task>(
        [worker = dialWorker_, peer, reqch = ad->reqch](const base::Context&) {
          worker(peer, reqch);
        },
        base::TaskOptions{.name = "swarm-dialwork"}));
  }
  // Counted under the same lock as the lookup, so a leaving caller cannot see zero and remove the
  // entry in between.
  ++ad->refCnt;
  return ad;
}

base::Result<std::shared_ptr<Conn>> dialSync::Dial(const base::Context& ctx, const peer::ID& peer) {
  std::shared_ptr<activeDial> ad = getActiveDial(peer);
  base::Result<std::shared_ptr<Conn>> res = ad->dial(ctx);

  std::lock_guard lock(mutex_);
  if (--ad->refCnt == 0) {
    ad->cancelCause(res ? ErrConcurrentDialSuccessful : res.error());
    ad->reqch->Close();
    dials_.erase(peer);
  }
  return res;
}

base::Result<std::shared_ptr<Conn>> dialSync::activeDial::dial(const base::Context& caller) const {
  // The caller's deadline stays behind: the per-address time-outs and this dial's cancellation
  // bound the dials.
  base::Context dial_ctx = ctx;
  if (auto [forced, reason] = network::GetForceDirectDial(caller); forced) {
    dial_ctx = network::WithForceDirectDial(dial_ctx, reason);
  }
  if (auto [simconnect, is_client, reason] = network::GetSimultaneousConnect(caller); simconnect) {
    dial_ctx = network::WithSimultaneousConnect(dial_ctx, is_client, reason);
  }

  // Shared with the worker, so a caller whose context ends can leave while the worker still holds
  // a channel to reply into.
  auto resch = std::make_shared<base::Chan<dialResponse>>(1);
  if (base::Result<void> sent = reqch->Push(caller, dialRequest{dial_ctx, resch}); !sent) {
    return std::unexpected(sent.error());
  }
  base::Result<dialResponse> resp = resch->Pop(caller);
  if (!resp) return std::unexpected(resp.error());
  if (resp->err) return std::unexpected(*resp->err);
  return resp->conn;
}

}  // namespace p2p::swarm
