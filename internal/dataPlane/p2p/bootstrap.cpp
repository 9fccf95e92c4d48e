/*
 * Keeps the bootstrap peers connected in rounds: each round starts one task per usable peer, joins
 * them, then waits for the ticker or the end of the context. The tasks share the host and one
 * dial-state log, which lives as long as the run and so spans the rounds.
 */
#include "internal/dataPlane/p2p/bootstrap.h"

#include <memory>

#include "base/task.h"
#include "base/timer.h"
#include "internal/dataPlane/forwarding/plane_log.h"
#include "internal/dataPlane/p2p/dial_state_log.h"
#include "internal/dataPlane/p2p/peer_lists.h"
#include "internal/dataPlane/p2p/usable_address.h"

namespace zerla::p2p {
namespace {

void KeepConnected(const base::Context& ctx, ::p2p::host::Host& h, const ::p2p::peer::AddrInfo& p,
                   DialStateLog& log) {
  const std::string key = p.ID.String();
  if (h.Network()->Connectedness(p.ID) == ::p2p::network::Connectedness::Connected) {
    log.Success(key, key);
    return;
  }
  (void)h.Network()->ClosePeer(p.ID);
  auto connected = h.Connect(ctx, p);
  log.Record(key, key, connected ? std::nullopt : std::optional(connected.error()));
}

}  // namespace

void ConnectToBootstrapNodes(const base::Context& ctx, ::p2p::host::Host& h, base::Clock& clock) {
  const auto peers = genUsableAddress(BootstrapPeers().Get());
  DialStateLog log(kBootstrapDialFn);
  base::Ticker ticker(clock, kBootstrapRound);
  // The body runs before the first wait, so the first round does not wait for a tick.
  do {
    std::vector<std::unique_ptr<base::Task>> round;
    for (const auto& [id, p] : peers) {
      // `p` refers into `peers`, which outlives the round, so capturing it by reference holds
      // until the join.
      auto task = base::Task::Start([&](const base::Context&) { KeepConnected(ctx, h, p, log); },
                                    base::TaskOptions{.name = "bootstrap-peer"});
      // Without a thread to spare, the peer is checked here.
      if (!task) {
        KeepConnected(ctx, h, p, log);
        continue;
      }
      round.push_back(std::move(*task));
    }
    for (auto& task : round) task->Join();
  } while (ticker.Channel().Pop(ctx));
  forwarding::Log(kBootstrapDialFn).Debug("Exiting connect to bootstrap nodes");
}

}  // namespace zerla::p2p
