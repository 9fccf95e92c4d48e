/*
 * Brings nodes that missed a change up to date. RunPendingTasks waits for ticks and starts a pass
 * on each; a pass takes the stored tasks one by one, encodes the node's current settings and sends
 * them as ordinary set requests. A task records only that something changed, so what goes out is
 * the state at the time of the pass. It is removed after the last delivery, and until then a
 * failure just leaves it for a later pass.
 */
#include "internal/dataPlane/agentToAgent/pending_tasks.h"

#include <optional>
#include <string>

#include "base/select.h"
#include "base/timer.h"
#include "internal/dataPlane/agentToAgent/ctl_msg.h"
#include "internal/dataPlane/agentToAgent/records.h"
#include "internal/dataPlane/cfg/node_settings.h"
#include "internal/dataPlane/forwarding/plane_log.h"

namespace zerla::agentToAgent {
namespace {

logger::EntryBuilder Log() { return forwarding::Log("pending_task_handler"); }

// One stored setting as it goes out.
struct Delivery {
  // A view of one of the message type constants, so it needs no storage here.
  std::string_view type;
  const char* what;  // as the failure line names it
  base::Bytes payload;
};

// The node's four stored settings; none when one cannot be read.
std::optional<std::array<Delivery, 4>> StoredSettings(const std::string& id) {
  // The settings are all read before anything is sent, so a failed read means that the node gets
  // none of them in this pass.
  auto route = cfg::GetRouteToExit(id);
  if (!route) return std::nullopt;
  auto mode = cfg::GetExitNode(id);
  if (!mode) return std::nullopt;
  auto lan = cfg::GetLANSubnetSharing(id);
  if (!lan) return std::nullopt;
  // This lookup returns a plain record, so there is no failure to test as with the other three.
  const cfg::DeviceInfo device = cfg::GetDeviceInfo(id);
  return std::array<Delivery, 4>{
      Delivery{
          kSetRouteToExitConfig, "route to exit",
          EncodeRecord(RouteToExitInput{
              .enable = route->enable, .exit_node = route->exit_node, .subnets = route->subnets})},
      Delivery{kSetExitNodeConfig, "exit node", EncodeRecord(ExitNodeModeInput{.enable = *mode})},
      Delivery{kSetLANSubnetSharingConfig, "LAN subnet sharing",
               EncodeRecord(LANSubnetSharingInput{.enable = lan->enable, .list = lan->subnets})},
      Delivery{kRenameConfig, "rename",
               EncodeRecord(RenameInput{.device_name = device.DeviceName})},
  };
}

// False when the exchange failed; the task waits for the next pass.
bool Deliver(const Node& node, const std::string& id, const Delivery& d) {
  auto reply = sendCtlMsgWithResponse(node, d.type, d.payload, id);
  if (!reply) {
    Log().Debug("Failed to process pending task for {} config to peer {}: {}", d.what, id,
                reply.error().Message());
    return false;
  }
  // Delivered all the same: the peer read it. Its refusal is kept in the log.
  if (auto msg = DecodeCtlMsg(*reply); msg && !msg->error.empty()) {
    Log().Debug("Peer {} answered the pending {} config with: {}", id, d.what, msg->error);
  }
  // Also reached when the reply does not decode: that the exchange was completed is enough.
  return true;
}

}  // namespace

void DeliverPendingTasks(const Node& node) {
  Log().Debug("Checking pending tasks for agent to agent");
  auto tasks = cfg::GetAgentToAgentPendingTaskList();
  // An unreadable task list ends the pass quietly; the next tick tries again.
  if (!tasks) return;
  for (const cfg::PendingTaskDB& task : *tasks) {
    auto settings = StoredSettings(task.Id);
    if (!settings) continue;
    bool delivered = true;
    for (const Delivery& d : *settings) {
      // The assignment is intended: it keeps the outcome for the test after the loop. Progress
      // within a task is not stored, so if the third delivery fails, the next pass sends the first
      // two again.
      if (!(delivered = Deliver(node, task.Id, d))) break;
    }
    if (!delivered) continue;
    (void)cfg::RemoveAgentToAgentPendingTask(task.Id);
    Log().Debug("Pending tasks for agent to agent with peer {} have been processed successfully",
                task.Id);
  }
}

void RunPendingTasks(const Node& node, const base::Context& ctx) {
  base::Ticker ticker(node.clock, kPendingTaskPeriod);
  // Wait returns true for a tick and false once `ctx` has ended. The empty callback only consumes
  // the tick; the pass runs in the loop body, so passes do not overlap.
  while (base::Select(ctx).OnReceive(ticker.Channel(), [](base::Time) {}).Wait()) {
    DeliverPendingTasks(node);
  }
  ticker.Stop();
  Log().Debug("Pending task handler for agent to agent exited");
}

}  // namespace zerla::agentToAgent
