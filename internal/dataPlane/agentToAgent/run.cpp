/*
 * Carries one run of the module from the wait for an address to its shutdown. RunAgentToAgent sets
 * things up in a fixed order, the clean-up first, then the exchange, the background loops and the
 * stream handler, and then repeats Broadcast until its context ends. The pending-task loop, the
 * receiver and the broadcasts share one exchange. Shutdown hangs on two scope guards that unwind
 * in reverse: the receiver stops first, then the masquerade goes off.
 */
#include "internal/dataPlane/agentToAgent/run.h"

#include <memory>
#include <utility>
#include <vector>

#include "base/select.h"
#include "base/sync.h"
#include "base/timer.h"
#include "internal/dataPlane/agentToAgent/change_signal.h"
#include "internal/dataPlane/agentToAgent/cleanup.h"
#include "internal/dataPlane/agentToAgent/ctl_msg.h"
#include "internal/dataPlane/agentToAgent/recv_handler.h"
#include "internal/dataPlane/cfg/node_settings.h"
#include "internal/dataPlane/forwarding/plane_log.h"

namespace zerla::agentToAgent {
namespace {

// Waits for the tunnel address; false when `ctx` ended first.
bool AwaitAddress(forwarding::DataPlane& dp, const base::Context& ctx) {
  // Cfg is loaded afresh on each turn, so an address set meanwhile is seen after about one
  // kAddressPoll.
  while (dp.Cfg.load()->IpAddr.empty()) {
    if (!base::Select(ctx).OnDeadline(dp.Clock(), dp.Clock().Now() + kAddressPoll, [] {}).Wait()) {
      return false;
    }
    forwarding::Log("run_agent_to_agent")
        .Debug("IP address not set yet, waiting to start agent to agent module");
  }
  return true;
}

}  // namespace

void Broadcast(forwarding::DataPlane& dp, const Node& node, Exchange& exchange,
               const std::string& own_id) {
  // Peers are gathered first and sent to after the walk, so a slow send does not stretch the Range
  // call.
  std::vector<std::string> up;
  dp.LinkStatus.Range([&](const std::string& peer, const forwarding::LinkStatus& link) {
    if (link.Status != forwarding::kLinkOffline) up.push_back(peer);
    return true;
  });
  auto info = exchange.GetAgentToAgentInfo(own_id);
  if (!info) return;
  const base::Bytes payload = EncodeRecord(*info);
  // One after another: a neighbour that cannot be reached holds the pass up to the opening
  // deadline, and the next pass tries it again.
  for (const std::string& peer : up) (void)sendCtlMsg(node, kAgentToAgentInfo, payload, peer);
}

void RunAgentToAgent(forwarding::DataPlane& dp, const base::Context& ctx,
                     const ModuleParts& parts) {
  if (!AwaitAddress(dp, ctx)) return;
  // Copied once, so the switch-off names the same address as the switch-on even if Cfg changes
  // during the run.
  const std::string address = dp.Cfg.load()->IpAddr;
  base::ScopeExit leave([&] {
    parts.exit_node(false, address);
    forwarding::Log("run_agent_to_agent").Debug("Exiting agent to agent module");
  });
  if (!dp.Host) return;
  const std::string own_id = dp.Host->ID().String();
  (void)CleanupAgentToAgentData(dp, own_id);

  std::shared_ptr<Exchange> exchange = parts.exchange(dp);
  dp.Go("pending-tasks",
        [exchange](const base::Context& loop) { exchange->PendingTaskHandler(loop); });
  if (parts.route_loop) {
    dp.Go("agent-to-agent-route", [&dp, route_loop = parts.route_loop](const base::Context& loop) {
      route_loop(dp, loop);
    });
  }
  // A failed read counts as no exit node, and the run goes on.
  if (auto mode = cfg::GetExitNode(own_id); mode && *mode) parts.exit_node(true, address);

  auto receiver = std::make_shared<Receiver>(dp, exchange, ctx);
  dp.Host->SetStreamHandler(
      std::string(kProtocol),
      [receiver](std::shared_ptr<p2p::network::Stream> stream) { receiver->RecvHandler(stream); });
  // The handler stays with the host; once the run is over it only resets.
  base::ScopeExit stop([&] { receiver->Stop(); });

  const Node node{.host = *dp.Host, .clock = dp.Clock(), .ctx = ctx};
  // Created before the first pass, so a slow first pass does not push back the first tick.
  base::Ticker ticker(dp.Clock(), kBroadcastPeriod);
  Broadcast(dp, node, *exchange, own_id);
  // Wait turns false once ctx ends; a tick and a change signal both lead to the same full pass.
  while (base::Select(ctx)
             .OnReceive(ticker.Channel(), [](base::Time) {})
             .OnSignal(ChangeSignal(), [] {})
             .Wait()) {
    Broadcast(dp, node, *exchange, own_id);
  }
}

void UseAgentToAgent(forwarding::PlaneTasks& tasks, ModuleParts parts) {
  tasks.RunAgentToAgent = [parts = std::move(parts)](forwarding::DataPlane& dp,
                                                     const base::Context& ctx) {
    RunAgentToAgent(dp, ctx, parts);
  };
}

}  // namespace zerla::agentToAgent
