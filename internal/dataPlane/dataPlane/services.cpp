/*
 * Assembles the data plane from its modules and connects it to the daemon's event socket.
 * PlaneOptions fills in the background tasks and the start-up steps, ProductionLifecycle wraps
 * these options in a factory for planes and adds the LAN parts to turn off, and
 * UseDataPlaneEventServices routes events to the result. Little runs at wiring time: most of the
 * work sits in callbacks that receive the plane, or look it up, when they are called.
 */
#include "internal/dataPlane/dataPlane/services.h"

#include <utility>

#include "internal/controller/control_plane.h"
#include "internal/dataPlane/acl/acl.h"
#include "internal/dataPlane/agentToAgent/run.h"
#include "internal/dataPlane/auth/portal.h"
#include "internal/dataPlane/forwarding/exit_node.h"
#include "internal/dataPlane/forwarding/link_monitoring.h"
#include "internal/dataPlane/forwarding/plane_log.h"
#include "internal/dataPlane/forwarding/route_loop.h"
#include "internal/dataPlane/forwarding/scheduler.h"
#include "internal/dataPlane/p2p/discovery_tasks.h"
#include "internal/dataPlane/p2p/relay_tasks.h"
#include "internal/dataPlane/p2p/udp_hole_punch_task.h"
#include "internal/dataPlane/p2p/websocket_broadcast.h"
#include "internal/dataPlane/portforwarding/portforwarding.h"
#include "internal/eventReceiver/services.h"

namespace zerla::dataPlane {

using forwarding::DataPlane;

forwarding::DataPlaneOptions PlaneOptions(
    std::function<base::Result<void>(DataPlane&, int port)> create_node, base::Clock& clock) {
  forwarding::DataPlaneOptions options{.clock = &clock};
  forwarding::UseSchedulers(options.tasks);
  forwarding::UseRouteLoop(options.tasks);
  forwarding::UseLinkMonitoring(
      options.tasks, [](std::string_view peer_id, std::string_view msg, std::string_view event_type,
                        std::string_view mechanism) {
        p2p::HolePunchHub().Send(peer_id, msg, event_type, mechanism);
      });
  agentToAgent::UseAgentToAgent(options.tasks);
  options.tasks.HolePunchEventHub = [](DataPlane&, const base::Context& ctx) {
    // The plane's Go already counts the task in its WG.
    base::WaitGroup hub_running;
    p2p::HolePunchHub().Run(ctx, hub_running);
  };
  options.tasks.DHTDiscovery = p2p::DHTDiscoveryTask();
  options.tasks.MDNSDiscovery = p2p::MDNSDiscoveryTask();
  p2p::UseRelayKeepAlive(options.tasks);
  p2p::UseUDPHolePunch(options.tasks);
  options.init.CreateNode = std::move(create_node);
  // The address is read when the step runs, so each new plane uses its own configuration and not
  // the one present when the options were built.
  options.init.ExitNode = [](DataPlane& dp) { forwarding::ExitNode(true, dp.Cfg.load()->IpAddr); };
  options.init.LanPolicy = [](DataPlane& dp) {
    // Start-up goes on without a part that fails; a portal that did not arm shows as off in the
    // status ("portal" false), so nobody takes the LAN for checked.
    const std::shared_ptr<const cfg::Cfg> cfg = dp.Cfg.load();
    // Both branches act on the portal, so a plane started with Auth off also ends a portal left on
    // by an earlier one.
    if (cfg->Auth) {
      if (auto enabled = auth::Enable(cfg->AuthTimeout); !enabled) {
        forwarding::Log("new_data_plane")
            .Error("Failed to enable authentication function: {}", enabled.error().Message());
      }
    } else {
      (void)auth::Disable();
    }
    (void)portforwarding::Init(cfg->Iface, dp.Ctx, dp.WG, dp.Clock());
    (void)acl::Init();
  };
  return options;
}

LifecycleOptions ProductionLifecycle(forwarding::DataPlaneOptions plane_options) {
  return LifecycleOptions{
      .NewDataPlane = [plane_options] { return forwarding::NewDataPlane(plane_options); },
      .LanPolicy = {
          .Portal = [] { (void)auth::Disable(); },
          .PortForwarding = [](std::string_view iface) { (void)portforwarding::Close(iface); },
          .AccessList = [] { (void)acl::Close(); }},
      .OnDisableStep = {},
  };
}

void UseDataPlaneEventServices() {
  // Starts from a copy of the installed services and replaces three entries; a fresh object would
  // drop the others when it is installed below.
  eventReceiver::EventServices services = *eventReceiver::CurrentEventServices();
  services.set_data_plane_status = [](const std::string& action, bool boot) {
    return SetStatus(action, boot);
  };
  // The plane is looked up at each call and not captured, so events reach the new plane after a
  // restart.
  services.current_data_plane = []() -> std::shared_ptr<eventReceiver::DataPlaneEvents> {
    return CurrentDataPlane();
  };
  services.current_control_plane = []() -> std::shared_ptr<eventReceiver::StatusSource> {
    return controller::CurrentControlPlane();
  };
  eventReceiver::SetEventServices(std::move(services));
}

}  // namespace zerla::dataPlane
