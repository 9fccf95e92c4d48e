#pragma once

// The agent-to-agent module of one data-plane run: once the node has its tunnel address it
// clears the settings of nodes that are no longer neighbours, starts the pending-task loop and
// the agent-to-agent route loop, turns the exit-node masquerade on when the node is an exit
// node, serves inbound exchanges, and tells every neighbour whose link is up the node's own
// settings at once, every 10 s and after each change signal. Log entries carry fn
// "run_agent_to_agent".

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/time.h"
#include "internal/dataPlane/agentToAgent/exchange.h"
#include "internal/dataPlane/agentToAgent/route_loop.h"
#include "internal/dataPlane/agentToAgent/store_exchange.h"
#include "internal/dataPlane/agentToAgent/transport.h"
#include "internal/dataPlane/forwarding/data_plane.h"
#include "internal/dataPlane/forwarding/plane_tasks.h"

namespace zerla::agentToAgent {

inline constexpr base::Duration kAddressPoll = base::seconds(1);
inline constexpr base::Duration kBroadcastPeriod = base::seconds(10);

// What the module brings along besides the plane.
struct ModuleParts {
  ExchangeFactory exchange = StoreExchanges();
  // The agent-to-agent route loop, started through the plane's Go; empty: none.
  forwarding::PlaneTask route_loop = RouteLoopTask();
  // The exit-node masquerade switch for the tunnel address.
  std::function<void(bool enable, std::string_view address)> exit_node =
      KernelHostParts().exit_node;
};

// Runs the module until `ctx` ends. The plane's Run counts it in WG from its start, so a
// Disable during the wait for the address waits for it too. Only a run that got its address
// turns the masquerade off when it ends.
void RunAgentToAgent(forwarding::DataPlane& dp, const base::Context& ctx, const ModuleParts& parts);

// Fills the plane's RunAgentToAgent seam of `tasks` with the module.
void UseAgentToAgent(forwarding::PlaneTasks& tasks, ModuleParts parts = {});

// One pass: the node's own info to every neighbour of the link table whose link is not
// "offline", one after another. Nothing goes out when the info cannot be built.
void Broadcast(forwarding::DataPlane& dp, const Node& node, Exchange& exchange,
               const std::string& own_id);

}  // namespace zerla::agentToAgent
