/*
 * Builds, starts and tears down one start of the control plane. NewControlPlane checks the stored
 * settings and fills a stopped plane, ControlPlaneInit makes the tunnel device and then the node,
 * and Run launches the tasks that use them. Stop undoes all of it in a fixed order, and also
 * cleans up after a failed ControlPlaneInit. A plane serves one start only: the sample queue made
 * in NewControlPlane is gone after Stop, so the next enable needs a new object.
 */
#include "internal/controller/controlPlane/controlPlane/control_plane.h"

#include <charconv>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/worker_pool.h"
#include "internal/config/config.h"
#include "internal/controller/controlPlane/config/config.h"
#include "internal/controller/controlPlane/p2p/plane_log.h"
#include "internal/util/http_client_factory.h"
#include "internal/util/port.h"
#include "p2p-stack/multiformats/multibase.h"

namespace zerla::controlPlane {
namespace {

using p2p::Log;

// Closing the node ends its tasks, but the last reference joins them (the swarm's stream tasks
// among them), and a disable may run on one of those: the reference is let go here instead.
base::WorkerPool& NodeReleaser() {
  // A single worker lets nodes go one after another; it is created at the first release.
  static base::WorkerPool pool(
      base::WorkerPoolOptions{.workers = 1, .queue_capacity = 64, .name = "cp-node-release"});
  return pool;
}

void ReleaseNode(std::shared_ptr<::p2p::host::Host> host) {
  if (!host) return;
  // The reference is boxed so that the lambda shares the box and not the node. A copy of the node
  // pointer left in this function could be the last one and would join the node's tasks on this
  // thread.
  auto job = std::make_shared<std::shared_ptr<::p2p::host::Host>>(std::move(host));
  // Only a full or closed pool refuses; the reference then goes on this thread.
  (void)NodeReleaser().Submit([job] { job->reset(); });
}

// Reverses the encoding of SaveNodeCfg: the column lacks the multibase prefix, so it is put in
// front again for the decoder.
base::Result<base::Bytes> DecodeKey(const std::string& text) {
  namespace mf = ::p2p::multiformats;
  auto decoded =
      mf::MultibaseDecode(std::string(1, static_cast<char>(mf::Encoding::kBase64Pad)) + text);
  if (!decoded) return std::unexpected(decoded.error());
  return std::move(decoded->data);
}

// A decimal port 0 to 65535, the whole text.
std::optional<int> ParsePort(std::string_view text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars stops at the first character that is no digit, so the end has to be compared: "80x"
  // yields 80 but stops early and is refused. "70000" and "-1" parse as int and fail the range,
  // and an empty text sets ec.
  if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

}  // namespace

base::Result<std::shared_ptr<ControlPlane>> NewControlPlane() {
  auto node = config::GetNodeCfg();
  if (!node) return std::unexpected(node.error());
  auto peer = config::GetPeerCfg();
  if (!peer) return std::unexpected(peer.error());
  // GetSecureOption already replaces a failed read by the defaults, so missing switches do not
  // stop a start, while a missing node or peer row does.
  const controllerModel::SecureOptionDB secure =
      config::GetSecureOption().value_or(controllerModel::SecureOptionDB{});

  auto plane = std::make_shared<ControlPlane>();
  auto agent_id = ::p2p::peer::Decode(node->Id);
  if (!agent_id) return std::unexpected(base::Wrap(agent_id.error(), "error decoding agent ID"));
  plane->AgentID = *agent_id;
  plane->agent_ip_ = node->IpAddr;
  auto key = DecodeKey(node->PrivateKey);
  if (!key) return std::unexpected(base::Wrap(key.error(), "failed to decode private key"));
  plane->AgentPrivateKey = std::move(*key);

  const std::string port_text = zerla::config::RuntimeConfig().ControlPlaneTunPort;
  const std::optional<int> port = ParsePort(port_text);
  if (!port) {
    return std::unexpected(
        base::Error(fmt::format("invalid control plane tunnel port: {}", port_text)));
  }
  // Asked before any device or node exists, so a busy port ends the start with nothing to release.
  if (!util::IsPortAvailable(static_cast<uint16_t>(*port))) {
    return std::unexpected(
        base::Error(fmt::format("control plane tunnel port {} is already in use", *port)));
  }
  plane->UsedPort = *port;

  auto controller_id = ::p2p::peer::Decode(peer->Id);
  if (!controller_id) {
    return std::unexpected(base::Wrap(controller_id.error(), "error decoding control plane ID"));
  }
  plane->ControllerID = *controller_id;
  plane->ControllerIP = peer->IpAddr;

  plane->DisableDHT = secure.DisableDHT;
  plane->DisableMDNS = secure.DisableMDNS;
  plane->DisableRelayTransport = secure.DisableRelayTransport;
  plane->DisableUDPHolePunch = secure.DisableUDPHolePunch;

  // Both maps get the controller's record up front, under its ID text. Disable updates the record
  // under the same key, and a status query lists the controller even before a link is up.
  plane->LinkStatus.Store(plane->ControllerID.String(), controllerModel::LinkStatus{});
  plane->HolePunchStages.Store(plane->ControllerID.String(), controllerModel::HolePunchStages{});
  // Shared, because the accumulator keeps its own reference while Stop takes the member away and
  // closes the queue.
  plane->LinkStatusChan =
      std::make_shared<base::Chan<std::shared_ptr<LinkStatusData>>>(kLinkStatusChanCapacity);
  return plane;
}

// The tasks hold a bare pointer to this object, so they have to be joined before the members go.
// After an earlier Stop this does nothing.
ControlPlane::~ControlPlane() { Stop(); }

base::Result<void> ControlPlane::ControlPlaneInit(const NodeFactory& create_node) {
  Status = true;
  // Set before anything can fail, since Stop returns at once without it and the failure paths
  // below rely on Stop.
  started_ = true;
  auto tun = userspaceNetwork::New("cp-tun0", agent_ip_, TunMTU);
  if (!tun) {
    // Cancel, the device and Host are still empty; Stop skips them, closes the sample queue and
    // clears Status.
    Stop();
    return std::unexpected(base::Wrap(tun.error(), "error creating TUN Device"));
  }
  {
    // HasUserspaceTunDev may read the pointer from another thread at this moment.
    std::lock_guard lock(mu_);
    UserspaceTunDev = *tun;
  }
  // The device, not the plane: a client made now keeps working until the device closes.
  util::SetHTTPClientFactory(
      [device = *tun](base::Duration timeout) { return device->HTTPClient(timeout); });
  // Made before the node, so that Stop has a context to cancel if create_node fails, and before
  // Run, whose tasks take Ctx as their parent.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Ctx = ctx;
  Cancel = cancel;
  auto host = create_node(
      AgentPrivateKey, UsedPort,
      [this](std::shared_ptr<::p2p::network::Stream> s) { streamHandler(std::move(s)); },
      [this](std::shared_ptr<::p2p::network::Stream> s) { leaveHandler(std::move(s)); });
  if (!host) {
    Stop();
    return std::unexpected(base::Wrap(host.error(), "error creating host"));
  }
  Host = std::move(*host);
  return {};
}

void ControlPlane::Run() {
  // The DHT switch covers the bootstrap connections too, not just the discovery.
  if (!DisableDHT) {
    Go("cp-bootstrap",
       [this](const base::Context& ctx) { p2p::ConnectToBootstrapNodes(ctx, Host); });
    Go("cp-kad-dht", [this](const base::Context& ctx) {
      p2p::KadDHTDiscover(ctx, Host, ControllerIP, ControllerID);
    });
  }
  if (!DisableMDNS) {
    Go("cp-mdns", [this](const base::Context& ctx) { p2p::MDNSDiscover(ctx, Host, ControllerID); });
  }
  Go("cp-relay", [this](const base::Context& ctx) {
    p2p::RelayKeepAlive(ctx, Host, LinkStatus, ControllerID);
  });
  if (!DisableUDPHolePunch) {
    Go("cp-holepunch", [this](const base::Context& ctx) {
      p2p::UDPHolePunchViaRelay(ctx, Host, LinkStatus, HolePunchStages, agent_ip_, ControllerID);
    });
  }
  // The accumulator ends with LinkStatusChan, which Stop closes before it waits for WG.
  Go(
      "cp-link-acc", [this](const base::Context& ctx) { AccumulateLinkStatus(ctx); },
      /*in_wg=*/false);
  Go("cp-link-check", [this](const base::Context& ctx) { CheckLinkStatus(ctx); });
  Go("cp-link-rate", [this](const base::Context& ctx) { RecordDataRateLatencyJitterPerSec(ctx); });
  Go("cp-pkt", [this](const base::Context& ctx) { PktHandler(ctx); });
}

void ControlPlane::Go(std::string name, std::function<void(const base::Context&)> fn, bool in_wg) {
  // Counted before the start, because a short task could otherwise reach Done before Add.
  if (in_wg) WG.Add(1);
  auto body = [this, fn = std::move(fn), in_wg](const base::Context& ctx) {
    fn(ctx);
    if (in_wg) WG.Done();
  };
  // Held from the start until the task is in the list, so that TaskCount and the swap in Stop
  // cannot run between the two.
  std::lock_guard lock(tasks_mu_);
  auto task = base::Task::Start(std::move(body), {.name = std::move(name), .parent = Ctx});
  if (!task) {
    // The body will not run, so its Done has to happen here; otherwise Stop would wait for ever.
    if (in_wg) WG.Done();
    Log("go").Error("failed to start task: {}", task.error().Message());
    return;
  }
  running_.push_back(std::move(*task));
}

size_t ControlPlane::TaskCount() const {
  std::lock_guard lock(tasks_mu_);
  return running_.size();
}

void ControlPlane::Stop() {
  // Clearing the flag first makes a second call, such as the one from the destructor, return at
  // once.
  if (!std::exchange(started_, false)) return;
  if (Cancel) (*Cancel)();
  std::shared_ptr<userspaceNetwork::UserspaceTUN> tun;
  std::shared_ptr<::p2p::network::Stream> stream;
  std::shared_ptr<base::Chan<std::shared_ptr<LinkStatusData>>> samples;
  {
    // The members are emptied under the lock but closed after it, so a slow close does not hold up
    // HasUserspaceTunDev, which already answers false.
    std::lock_guard lock(mu_);
    tun = std::exchange(UserspaceTunDev, nullptr);
    stream = std::exchange(Stream, nullptr);
    samples = std::exchange(LinkStatusChan, nullptr);
  }
  if (tun) {
    tun->Close();
    // Only a start that made a device has installed a factory, so only then is it withdrawn.
    util::SetHTTPClientFactory({});
  }
  if (stream) (void)stream->Close();
  if (Host) {
    // A failed close is logged and the release goes on; stopping here would leave tasks unjoined
    // and Status set.
    if (auto closed = Host->Close(); !closed) {
      Log("disable")
          .With("error", closed.error().Message())
          .Error("P2P host connection closure failed");
    }
  }
  // The accumulator pops with a background context, so the cancel above does not reach it; closing
  // the queue is what ends it.
  if (samples) samples->Close();

  Log("disable").Debug("Waiting for control plane to close all channels");
  WG.Wait();
  std::vector<std::unique_ptr<base::Task>> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    // Swapped out so that the joins run without tasks_mu_, which TaskCount also takes.
    tasks.swap(running_);
  }
  tasks.clear();  // joins the accumulator too, which ended with the closed queue
  Log("disable").Debug("All channels closed successfully");
  CheckLinkStatusChan.Close();
  // Not earlier: the tasks read the Host member, which this move empties, and by now they are
  // joined.
  ReleaseNode(std::move(Host));
  // Last, so that the plane counts as running until everything is released.
  Status = false;
}

bool ControlPlane::HasUserspaceTunDev() const {
  std::lock_guard lock(mu_);
  return UserspaceTunDev != nullptr;
}

nlohmann::json ControlPlane::EventGetStatus(const nlohmann::json& /*data*/) {
  // Starts as an object so that an empty map gives {} and not null.
  nlohmann::json reply = nlohmann::json::object();
  LinkStatus.Range([&](const std::string& peer, const controllerModel::LinkStatus& status) {
    reply[peer] = status;
    return true;
  });
  return reply;
}

}  // namespace zerla::controlPlane
