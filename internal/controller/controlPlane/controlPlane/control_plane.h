#pragma once

// The control plane of one start: the node that keeps the link to the controller, the user-space
// tunnel cp-tun0 carried over it, and the tasks that keep both. Built from the stored
// configuration by NewControlPlane; started by ControlPlaneInit and Run; released by Stop.
// Threading: Status, HasUserspaceTunDev and EventGetStatus may be called from any thread; the
// rest belongs to the command that owns the object (service.h), one at a time.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/task.h"
#include "internal/controller/controlPlane/p2p/tasks.h"
#include "internal/controller/controlPlane/userspaceNetwork/userspace_tun.h"
#include "internal/controller/control_plane.h"
#include "p2p-stack/core/host/host.h"
#include "p2p-stack/core/network/network.h"
#include "p2p-stack/core/peer/peer_id.h"

namespace zerla::controlPlane {

// A traffic sample of the tunnel's packet paths: bytes sent to and received from the controller.
struct LinkStatusData {
  int64_t Tx = 0;
  int64_t Rx = 0;
};

inline constexpr int kTunMTU = 1280;
inline constexpr size_t kLinkStatusChanCapacity = 10000;

// Builds the node of one start: the identity key, the UDP port, the handlers of the tunnel and
// of the leave request.
using NodeFactory = std::function<base::Result<std::shared_ptr<::p2p::host::Host>>(
    base::ByteSpan key, int port, ::p2p::network::StreamHandler stream_handler,
    ::p2p::network::StreamHandler leave_handler)>;

class ControlPlane final : public controller::ControlPlane {
 public:
  ControlPlane() = default;
  ~ControlPlane() override;  // Stop
  ControlPlane(const ControlPlane&) = delete;
  ControlPlane& operator=(const ControlPlane&) = delete;

  // Marks the plane running, then makes the tunnel device, routes HTTP clients through it, and
  // builds the node with `create_node`. A failure releases what was made and marks the plane
  // stopped again, so that the next enable builds anew.
  [[nodiscard]] base::Result<void> ControlPlaneInit(const NodeFactory& create_node);
  // Starts the tasks of this start, each registered in WG before it starts.
  void Run();
  // Releases the start: cancels Ctx, closes the tunnel device, withdraws the HTTP clients of
  // the tunnel, closes the stream and the node, closes the sample queue, waits for WG and joins
  // every task, then marks the plane stopped. Safe on a stream handler of the node it closes:
  // the node is let go on a worker of its own. Does nothing unless ControlPlaneInit ran since
  // the last Stop.
  void Stop();

  // Starts `fn` as a task of this start (its context a child of Ctx), registered in WG before
  // it starts when `in_wg`.
  void Go(std::string name, std::function<void(const base::Context&)> fn, bool in_wg = true);
  // The tasks started and not yet joined.
  [[nodiscard]] size_t TaskCount() const;

  // controller::ControlPlane.
  [[nodiscard]] std::string AgentIP() const override { return agent_ip_; }
  [[nodiscard]] bool HasUserspaceTunDev() const override;
  // The link-status map as a JSON object: peer ID text to its record.
  nlohmann::json EventGetStatus(const nlohmann::json& data) override;

  std::atomic<bool> Status{false};
  std::shared_ptr<userspaceNetwork::UserspaceTUN> UserspaceTunDev;  // under mu_
  const int TunMTU = kTunMTU;
  std::shared_ptr<::p2p::host::Host> Host;
  base::Context Ctx = base::Background();
  std::optional<base::CancelFunc> Cancel;  // set with Ctx
  std::string ControllerIP;
  ::p2p::peer::ID ControllerID;
  ::p2p::peer::ID AgentID;
  base::Bytes AgentPrivateKey;  // never logged
  bool DisableDHT = false;
  bool DisableMDNS = false;
  bool DisableRelayTransport = false;
  bool DisableUDPHolePunch = false;
  int UsedPort = 0;
  p2p::LinkStatusMap LinkStatus;
  p2p::HolePunchStagesMap HolePunchStages;
  base::WaitGroup WG;
  std::shared_ptr<::p2p::network::Stream> Stream;                               // under mu_
  std::shared_ptr<base::Chan<std::shared_ptr<LinkStatusData>>> LinkStatusChan;  // under mu_
  base::Chan<std::string> CheckLinkStatusChan{0};

  // The tasks of Run that the tunnel and the link monitoring fill in.
  void PktHandler(const base::Context& ctx);
  void AccumulateLinkStatus(const base::Context& ctx);
  void CheckLinkStatus(const base::Context& ctx);
  void RecordDataRateLatencyJitterPerSec(const base::Context& ctx);
  // The handlers of "/controlplane/v1" and "/controlplane/v1/leave".
  void streamHandler(std::shared_ptr<::p2p::network::Stream> stream);
  void leaveHandler(std::shared_ptr<::p2p::network::Stream> stream);

 private:
  friend base::Result<std::shared_ptr<ControlPlane>> NewControlPlane();

  std::string agent_ip_;  // with its prefix length
  bool started_ = false;  // ControlPlaneInit ran and Stop did not
  mutable base::Mutex mu_;
  mutable base::Mutex tasks_mu_;
  std::vector<std::unique_ptr<base::Task>> running_;  // under tasks_mu_
};

// Reads the stored configuration and the run-time control-plane port into a new, stopped plane.
// The stored node or peer configuration's error is returned unchanged; the rest as
// "error decoding agent ID: %v", "failed to decode private key: %v",
// "invalid control plane tunnel port: %s", "control plane tunnel port %d is already in use"
// and "error decoding control plane ID: %v".
[[nodiscard]] base::Result<std::shared_ptr<ControlPlane>> NewControlPlane();

}  // namespace zerla::controlPlane
