/*
 * Carries out the enable and disable commands and reports the state of the control plane.
 * SetStatus runs one command at a time under a lock, and Enable replaces the current plane with a
 * newly built one while Disable stops it and leaves it in place with its last records. GetStatus
 * works without that lock, on the shared pointer it fetched, so it can answer while a command is
 * under way. Failures of an enable go to the log and are not returned to the caller.
 */
#include "internal/controller/controlPlane/controlPlane/service.h"

#include <mutex>
#include <utility>

#include "base/sync.h"
#include "internal/config/config.h"
#include "internal/controller/controlPlane/config/config.h"
#include "internal/controller/controlPlane/p2p/create_node.h"
#include "internal/controller/controlPlane/p2p/plane_log.h"

namespace zerla::controlPlane {
namespace {

using p2p::Log;

// Held as writer for a whole command; the data plane has a lock of its own.
base::RWMutex& CommandLock() {
  // Allocated and not freed, so the lock stays usable for threads that still run while the process
  // shuts down.
  static auto* lock = new base::RWMutex();
  return *lock;
}

base::Mutex factory_mu;
NodeFactory& InstalledFactory() {
  static auto* factory = new NodeFactory();
  return *factory;
}

NodeFactory CurrentFactory() {
  std::lock_guard lock(factory_mu);
  // An empty installed function means the default, p2p::CreateNode. A copy is returned, so
  // factory_mu is not held while a node is built.
  if (InstalledFactory()) return InstalledFactory();
  return p2p::CreateNode;
}

void SetCurrent(std::shared_ptr<ControlPlane> plane) {
  controller::SetCurrentControlPlane(std::move(plane));
}

// A port "0" in the file gets a fresh draw at every enable; the other ports keep theirs.
void RedrawZeroPort() {
  auto loaded = zerla::config::LoadConfig();
  // The file is asked, because the run-time value may be a port drawn earlier and would no longer
  // show the "0".
  if (loaded.config.ControlPlaneTunPort != "0") return;
  configModel::ConfigOutput runtime = zerla::config::RuntimeConfig();
  runtime.ControlPlaneTunPort = "0";
  // A failed draw is only logged, and the enable goes on.
  if (auto drawn = zerla::config::UpdateZerlaAgentPortCfg(runtime); !drawn) {
    Log("set_status").Error("failed to draw a control-plane port: {}", drawn.error().Message());
  }
}

}  // namespace

void SetNodeFactory(NodeFactory factory) {
  std::lock_guard lock(factory_mu);
  InstalledFactory() = std::move(factory);
}

std::shared_ptr<ControlPlane> Current() {
  // Null without a current plane, and also when the current one is of another implementation.
  return std::dynamic_pointer_cast<ControlPlane>(controller::CurrentControlPlane());
}

base::Result<void> SetStatus(std::string_view command) {
  std::unique_lock lock(CommandLock());
  const auto log = Log("set_status");
  auto plane = Current();
  if (command == "disable") {
    if (!plane) {
      log.Debug("Control plane is nil, nothing to disable");
    } else if (plane->Status) {
      log.Debug("Disabling control plane");
      Disable();
    }
  } else if (command == "enable") {
    // Enabling a running plane changes nothing; in particular it draws no new port.
    if (plane && plane->Status) return {};
    if (plane) {
      log.Debug("Enabling control plane");
    } else {
      log.Debug("Enabling control plane (not initialized yet)");
    }
    // Must come before Enable, since NewControlPlane takes its port from the run-time
    // configuration.
    RedrawZeroPort();
    Enable();
  }
  // Reached by an unknown command and by a failed enable too, so success does not mean that the
  // plane runs; GetStatus tells that.
  return {};
}

void Enable() {
  const auto log = Log("enable");
  auto made = NewControlPlane();
  if (!made) {
    // Drops the earlier stopped plane too, so the status no longer shows the ID of a configuration
    // that cannot be used.
    SetCurrent(nullptr);
    log.With("error", made.error().Message()).Error("Control plane service creation failed");
    return;
  }
  std::shared_ptr<ControlPlane> plane = std::move(*made);
  // Made current before it is initialised, so that queries can find it during the start.
  SetCurrent(plane);
  log.Debug("Control plane service created successfully");
  if (auto init = plane->ControlPlaneInit(CurrentFactory()); !init) {
    log.With("error", init.error().Message()).Error("Control plane service initialization failed");
    // The plane stays current, but ControlPlaneInit has already stopped it, so Status is false and
    // the next enable builds a new one.
    return;
  }
  log.Debug("Control plane service initialized and operational");
  plane->Run();
  log.Info("Control plane service started successfully");
}

void Disable() {
  const auto log = Log("disable");
  auto plane = Current();
  if (!plane) {
    log.Debug("Control plane is nil, nothing to disable");
    return;
  }
  if (!plane->Status) {
    log.Debug("Control plane is already disabled");
    return;
  }
  log.Debug("Disabling control plane");
  // Before the record is changed: Stop joins the tasks, so none of them can overwrite the values
  // set below. The tunnel IP is left as it was.
  plane->Stop();
  const std::string controller = plane->ControllerID.String();
  const bool found = plane->LinkStatus.Update(controller, [](controllerModel::LinkStatus& link) {
    link.Status = "offline";
    link.Protocol = "unknown";
    link.EndPoint = "unknown";
    link.TxPerSec = 0;
    link.RxPerSec = 0;
    link.Latency = 0;
    link.Jitter = 0;
  });
  if (!found) {
    log.Debug("No link status found for controller");
    return;
  }
  log.Info("Control plane service shutdown completed successfully");
  log.Info("Control plane disabled successfully");
}

StatusOutput GetStatus() {
  StatusOutput out;
  auto stored = config::GetNodeCfg();
  // Comes from the stored row and not from the plane, so a provisioned agent is reported as such
  // even while disabled. A row with an empty ID does not count.
  out.is_provision = stored.has_value() && !stored->Id.empty();
  auto plane = Current();
  if (!plane) return out;
  out.id = plane->AgentID.String();
  // Read once and then tested on the copy, so the reported status and the neighbour list agree
  // even if the plane stops in between.
  out.node_status.status = plane->Status;
  // A stopped plane lists no neighbours, although its map still holds the controller's offline
  // record.
  if (!out.node_status.status) return out;
  plane->LinkStatus.Range([&](const std::string& peer, const controllerModel::LinkStatus& link) {
    out.neighbor_status.push_back({.id = peer,
                                   .status = link.Status,
                                   .tx = link.TxPerSec,
                                   .rx = link.RxPerSec,
                                   .latency = link.Latency,
                                   .jitter = link.Jitter,
                                   .protocol = link.Protocol,
                                   .endpoint = link.EndPoint,
                                   .tunnel_ip = link.TunnelIP});
    return true;
  });
  return out;
}

void to_json(nlohmann::json& json, const StatusOutput& status) {
  // An explicit array, so that no neighbours are written as [] and not as null.
  nlohmann::json neighbours = nlohmann::json::array();
  for (const NeighborStatus& n : status.neighbor_status) {
    neighbours.push_back({{"id", n.id},
                          {"status", n.status},
                          {"tx", n.tx},
                          {"rx", n.rx},
                          {"latency", n.latency},
                          {"jitter", n.jitter},
                          {"protocol", n.protocol},
                          {"endpoint", n.endpoint},
                          {"tunnel_ip", n.tunnel_ip}});
  }
  json = {{"id", status.id},
          {"is_provision", status.is_provision},
          {"node_status", {{"status", status.node_status.status}}},
          {"neighbor_status", std::move(neighbours)},
          {"status", status.status}};
}

}  // namespace zerla::controlPlane
