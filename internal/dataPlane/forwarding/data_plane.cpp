/*
 * Builds the plane from the stored settings, brings up its network side, starts its tasks and
 * joins them at the end. The calls go in the order NewDataPlane, DataPlaneInit, Run: the first
 * only fills fields, the second changes the host and rolls back on failure, the third starts the
 * workers through Go. Settings and rules are shared as immutable snapshots that are replaced
 * whole, so a reader keeps a consistent copy while a writer stores the next one. The destructor
 * cancels the common context, closes the link sample queue and then joins the tasks.
 */
#include "internal/dataPlane/forwarding/data_plane.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "internal/config/config.h"
#include "internal/dataPlane/cfg/list_text.h"
#include "internal/dataPlane/cfg/own_cfg.h"
#include "internal/dataPlane/cfg/peers.h"
#include "internal/dataPlane/cfg/rules.h"
#include "internal/dataPlane/cfg/single_values.h"
#include "internal/dataPlane/forwarding/chains.h"
#include "internal/dataPlane/forwarding/forwarding_rules.h"
#include "internal/dataPlane/forwarding/plane_log.h"

namespace zerla::forwarding {

namespace {

// 1 Mbit is 1,000,000 bits, and divided by 8 that makes 125,000 bytes.
constexpr int64_t kBytesPerMbit = 125000;
constexpr size_t kPoolIdle = 64;

// Wraps a value for a field that is replaced whole. The result is const, and a reader that still
// holds the old pointer keeps the old value alive after a store.
template <typename T>
std::shared_ptr<const T> Share(T value) {
  return std::make_shared<const T>(std::move(value));
}

}  // namespace

// Ctx and Cancel must come from one WithCancel call; delegating gives the pair a name, so that
// each field can take its half.
DataPlane::DataPlane(const DataPlaneOptions& options, int tun_mtu, int batch_size)
    : DataPlane(options, tun_mtu, batch_size, base::WithCancel(base::Background())) {}

// The clock and engine pointers are dereferenced and kept as references, so they must not be null
// and must outlive the plane. A batch buffer has room for every packet of a batch plus 2 bytes
// each: with 16 packets and an MTU of 1400, 16 × 1402 = 22,432 bytes.
DataPlane::DataPlane(const DataPlaneOptions& options, int tun_mtu, int batch_size,
                     std::pair<base::Context, base::CancelFunc> lifetime)
    : PacketPool(static_cast<size_t>(tun_mtu)),
      BatchBufPool(
          {{static_cast<size_t>(batch_size) * (static_cast<size_t>(tun_mtu) + 2), kPoolIdle}}),
      PktDataPool(MakePktDataPool(PacketPool)),
      PktSlicePool(
          [] {
            // Reserved up front, so a round of up to 1024 packets never reallocates the list.
            auto list = std::make_unique<PktList>();
            list->reserve(kRoundListSlots);
            return list;
          },
          [](PktList& list) { list.clear(); }, kPoolIdle),
      PktsByPeerPool([] { return std::make_unique<PeerMap<PktList>>(); },
                     [](PeerMap<PktList>& map) {
                       // Empties the lists but keeps the keys and the lists' capacity for the next
                       // round. Whoever takes the map from the pool can therefore meet a peer
                       // whose list is empty.
                       for (auto& [peer, list] : map) list.clear();
                     },
                     kPoolIdle),
      Peers(Share(cfg::PeerCfgList{})),
      Ctx(std::move(lifetime.first)),
      Cancel(std::move(lifetime.second)),
      RuleTable(Share(cfg::ForwardingRuleList{})),
      RouteToExit(Share(std::string())),
      DNS(Share(std::string())),
      RouteSubnetToExitList(Share(SubnetList())),
      MasqueradeSubnet(Share(std::vector<std::string>())),
      TunMTU(tun_mtu),
      BatchSize(batch_size),
      clock_(*options.clock),
      engine_(*options.engine),
      tasks_(options.tasks),
      init_(options.init) {}

// Cancelling comes first, because joining a task that still waits on the context would not end.
DataPlane::~DataPlane() {
  Cancel();
  // The traffic accumulator runs until its queue closes.
  LinkStatusChan.Close();
  // Joins every task while the fields they use still exist.
  std::vector<std::unique_ptr<base::Task>> running;
  {
    // The tasks are moved out under the lock but joined without it: a task that is calling Go
    // needs the same lock to finish.
    std::lock_guard lock(tasks_mu_);
    running.swap(running_);
  }
  running.clear();
}

// Returns a shared pointer of its own, so the node stays alive for the caller even if FileHost
// replaces it meanwhile.
std::shared_ptr<p2p::host::Host> DataPlane::Node() const {
  std::lock_guard lock(host_mu_);
  return Host;
}

void DataPlane::FileHost(std::shared_ptr<p2p::host::Host> host) {
  std::lock_guard lock(host_mu_);
  Host = std::move(host);
}

// The group is joined before the task starts, so a waiter cannot see a count of zero while a task
// is on its way. A failed start is logged and not reported to the caller.
void DataPlane::Go(std::string name, std::function<void(const base::Context&)> fn, bool in_wg) {
  if (in_wg) WG.Add(1);
  auto body = [this, fn = std::move(fn), in_wg](const base::Context& ctx) {
    fn(ctx);
    if (in_wg) WG.Done();
  };
  std::lock_guard lock(tasks_mu_);
  // Finished tasks are joined here, so that neighbours coming and going do not pile them up.
  std::erase_if(running_, [](const std::unique_ptr<base::Task>& t) { return t->IsFinished(); });
  auto task = base::Task::Start(std::move(body), {.name = std::move(name), .parent = Ctx});
  if (!task) {
    // The body never ran, so the count taken above is given back here.
    if (in_wg) WG.Done();
    Log("go").Error("failed to start task: {}", task.error().Message());
    return;
  }
  running_.push_back(std::move(*task));
}

base::Result<std::shared_ptr<DataPlane>> NewDataPlane(DataPlaneOptions options) {
  auto own = cfg::GetCfg();
  // When no configuration can be read, one is created for the device dp-tun0; only a failure of
  // that ends the build.
  if (!own) {
    own = cfg::Init("dp-tun0");
    if (!own) return std::unexpected(own.error());
  }
  cfg::PeerCfgList peers = cfg::GetPeerCfgList();
  cfg::ForwardingRuleList rules = cfg::GetForwardingRuleList();
  cfg::SecureOption secure = cfg::GetSecureOptionCfg();
  cfg::RelayAddrs relays = cfg::GetRelayAddrs();
  std::vector<std::string> exit_subnets = cfg::GetRouteSubnetToExit();

  int64_t mtu = cfg::GetMTU();
  auto plane = std::make_shared<DataPlane>(options, static_cast<int>(mtu), kBatchSize);
  plane->Cfg.store(Share(*own));
  plane->Peers.store(Share(std::move(peers)));
  plane->SecureOption = secure;
  // The stored rate counts only together with relay addresses; without them the default rate
  // stays.
  if (!relays.multi_addrs.empty()) {
    plane->SelfOwnRelayAddrs = relays.multi_addrs;
    // At a rate of 0 every relayed packet would be dropped.
    if (relays.rate_limit_mbps <= 0) {
      Log("new_data_plane")
          .Warn("relay rate limit {} Mbit/s is not positive, using {} bytes/s",
                relays.rate_limit_mbps, kDefaultRelayRate);
    } else {
      // A stored limit of 8 Mbit/s becomes 1,000,000 bytes per second.
      plane->RelayRateLimit = relays.rate_limit_mbps * kBytesPerMbit;
    }
  }
  plane->RouteToExit.store(Share(own->RouteToExit));
  plane->DNS.store(Share(own->DNS));
  plane->RouteSubnetToExitList.store(Share(SubnetList(std::move(exit_subnets))));
  std::vector<std::string> masquerade = cfg::SplitList(own->LAN);
  // A blank first entry stands for no LAN at all, so no masquerade rule is asked for an empty
  // subnet.
  if (!masquerade.empty() && masquerade.front().empty()) masquerade.clear();
  plane->MasqueradeSubnet.store(Share(std::move(masquerade)));
  plane->SNATEnabled = cfg::GetSNAT();
  plane->ExitNode = own->ExitNode;
  // RuleTable is kept sorted from its first value on; ChangeRules sorts again after each change.
  SortRulesByPriority(rules);
  plane->RuleTable.store(Share(std::move(rules)));
  plane->TunnelMode = cfg::GetTunnelMode();
  // No scheduler exists for any other mode: the plane would report running and send nothing.
  if (plane->TunnelMode != cfg::kHighThroughput && plane->TunnelMode != cfg::kLowLatency) {
    Log("new_data_plane")
        .Warn("unknown tunnel mode \"{}\", using \"{}\"", plane->TunnelMode, cfg::kHighThroughput);
    plane->TunnelMode = std::string(cfg::kHighThroughput);
  }
  return plane;
}

base::Result<void> DataPlane::DataPlaneInit() {
  // What start-up made, undone in reverse when a later step fails: the next enable must find
  // neither the device name nor the port taken.
  std::vector<std::function<void()>> undo;
  // Runs the undo steps newest first, so that each one still finds what it was built on, and hands
  // the error on.
  auto fail = [&](base::Error err) -> base::Result<void> {
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
    return std::unexpected(std::move(err));
  };
  (void)AddRulesToTables(engine_, Cfg.load()->Iface, *MasqueradeSubnet.load(), SNATEnabled);
  // Registered whatever the installation returned, so a set of rules that went in only in part is
  // removed too.
  undo.push_back([this] {
    (void)RemoveRulesFromTables(engine_, Cfg.load()->Iface, *MasqueradeSubnet.load(), SNATEnabled);
  });

  // Held here: a join whose link has expired stores a new list in Peers.
  const std::shared_ptr<const cfg::PeerCfgList> peers = Peers.load();
  for (const cfg::PeerCfg& peer : *peers) {
    if (!peer.Status) continue;
    base::Result<void> joined;
    // A supplied join step replaces the plane's own join; the undo is RemoveJoinedPeer in both
    // cases.
    if (init_.NewJoinedPeer) {
      joined = init_.NewJoinedPeer(*this, peer);
    } else if (auto subnets = NewJoinedPeer(peer); !subnets) {
      joined = std::unexpected(subnets.error());
    }
    if (!joined) return fail(base::Wrap(joined.error(), "error joining peer with config"));
    // Registered only after the join succeeded: if the third started peer fails, the second is
    // left first, then the first. The peer is captured by value, so the step does not depend on
    // the list.
    undo.push_back([this, peer] { (void)RemoveJoinedPeer(peer); });
  }

  const std::shared_ptr<const cfg::Cfg> cfg = Cfg.load();
  std::vector<tun::Option> options;
  if (!cfg->IpAddr.empty()) options.push_back(tun::WithAddress(cfg->IpAddr));
  options.push_back(tun::WithMTU(TunMTU));
  tun::Opened opened = tun::New(cfg->Iface, options);
  // The result can carry a device and an error together. The device is filed with its undo step
  // before the error is looked at, so one that was only partly set up is deleted as well.
  if (opened.tun) {
    TunDev.emplace(std::move(*opened.tun));
    Device = TunPacketDevice(TunDev->Iface.Fd());
    // UsedPort is read when the step runs, since the port is parsed only further down. Device
    // works on the descriptor of TunDev and is therefore dropped before it.
    undo.push_back([this] {
      (void)TunDev->SetIPRule("delete", std::to_string(UsedPort));
      (void)TunDev->Delete(Cfg.load()->Iface);
      Device.reset();
      TunDev.reset();
    });
  }
  if (!opened.result || !TunDev) {
    base::Error err = opened.result ? base::Error("no device") : opened.result.error();
    return fail(base::Wrap(err, "error creating TUN Device"));
  }

  std::string port_text = config::RuntimeConfig().DataPlaneTunPort;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), UsedPort);
  // The whole text must be a number: for "4001x" the parser stops before the x, so end falls short
  // and the port is refused. Empty text fails through ec.
  if (ec != std::errc() || end != port_text.data() + port_text.size()) {
    return fail(
        base::Error(fmt::format("error creating LibP2P Node: invalid port \"{}\"", port_text)));
  }
  // Without this step the plane goes on with no node, and Node returns null.
  if (init_.CreateNode) {
    // Undone also when the step itself fails: whatever node it filed goes with it.
    undo.push_back([this] {
      if (auto host = Node()) (void)host->Close();
      FileHost(nullptr);
    });
    if (auto node = init_.CreateNode(*this, UsedPort); !node) {
      return fail(base::Wrap(node.error(), "error creating LibP2P Node"));
    }
  }

  // The device goes up before the route is set, because Linux refuses a route through a device
  // that is down.
  if (auto up = TunDev->Up(); !up) {
    return fail(base::Wrap(up.error(), "error bring up tun device"));
  }
  // Needs no undo step of its own: the one registered with the device already deletes the rule.
  if (auto rule = TunDev->SetIPRule("add", port_text); !rule) {
    return fail(base::Wrap(rule.error(), "error setting ip rule"));
  }
  if (auto route = TunDev->SetRoute("add", {}, /*move=*/true); !route) {
    return fail(base::Wrap(route.error(), "error setting route rule"));
  }
  // These last two steps run after everything that can fail, so they have no undo and cannot end
  // the start-up.
  if (ExitNode && init_.ExitNode) init_.ExitNode(*this);
  if (init_.LanPolicy) init_.LanPolicy(*this);
  return {};
}

// Meant to follow a successful DataPlaneInit. The running mark is set before the first task
// starts, so no task sees the plane as stopped.
void DataPlane::Run() {
  NodeStatus = true;
  auto start = [this](const char* name, const PlaneTask& task, bool in_wg = true) {
    if (!task) return;
    // The task is captured by reference: it is a member of tasks_, which outlives the tasks
    // because the destructor joins them first.
    Go(
        name, [this, &task](const base::Context& ctx) { task(*this, ctx); }, in_wg);
  };
  start("set-route", tasks_.SetRoute);
  start("agent-to-agent", tasks_.RunAgentToAgent);
  start("hole-punch-hub", tasks_.HolePunchEventHub);
  if (!SecureOption.DisableMDNSDiscover) start("mdns", tasks_.MDNSDiscovery);
  if (!SecureOption.DisableDHT) start("dht", tasks_.DHTDiscovery);
  start("relays", tasks_.ConnectToRelayNodes);
  if (!SecureOption.DisableUDPHolePunch) start("udp-hole-punch", tasks_.UDPHolePunch);
  // The traffic accumulator ends when its sample queue is closed during the stop, after the
  // wait for the plane's tasks: it cannot be one of them.
  start("link-monitor", tasks_.LinkMonitoring, /*in_wg=*/false);
  // Without a device there is nothing to read, so no reader task is started.
  if (Device) Go("pkt-handler", [this](const base::Context& ctx) { pktHandler(ctx); });
  Go("flow-cleanup", [this](const base::Context& ctx) { fairScheduleCleanup(ctx); });
  // NewDataPlane lets only two modes through, so the other branch means high throughput. Exactly
  // one scheduler is started.
  if (TunnelMode == cfg::kLowLatency) {
    start("scheduler", tasks_.LowLatencySchedule);
  } else {
    start("scheduler", tasks_.HighThroughputSchedule);
  }
}

// The map's comparator takes a string_view, so the lookup builds no string. The returned pointer
// keeps the queue alive even if the neighbour's entry is erased afterwards.
std::shared_ptr<flowQueue> DataPlane::FindNeighbourQueue(std::string_view peer_id) {
  std::shared_lock lock(PktHandlerQueueMux);
  auto it = PktHandlerQueue.find(peer_id);
  return it != PktHandlerQueue.end() ? it->second : nullptr;
}

std::shared_ptr<flowQueue> DataPlane::NeighbourQueue(std::string_view peer_id) {
  if (auto queue = FindNeighbourQueue(peer_id)) return queue;
  std::unique_lock lock(PktHandlerQueueMux);
  // Another caller may have made the queue between the two locks; then made is false and its queue
  // is returned. Otherwise the null placeholder is filled before the lock is released, so no
  // reader sees it.
  auto [it, made] = PktHandlerQueue.try_emplace(std::string(peer_id), nullptr);
  if (made) it->second = std::make_shared<flowQueue>();
  return it->second;
}

// Copies the list, changes the copy and publishes it. The lock spans all three steps: otherwise
// two additions at once could start from the same list, and one would be lost.
void DataPlane::ChangeRules(const std::function<void(cfg::ForwardingRuleList&)>& change) {
  std::lock_guard lock(rules_mu_);
  cfg::ForwardingRuleList rules = *RuleTable.load();
  change(rules);
  SortRulesByPriority(rules);
  RuleTable.store(Share(std::move(rules)));
}

// Equal rules are not merged: a rule added twice is stored twice and takes two removals.
base::Result<void> DataPlane::AddForwardingRule(const cfg::ForwardingRule& rule) {
  ChangeRules([&](cfg::ForwardingRuleList& rules) { rules.push_back(rule); });
  return {};
}

base::Result<void> DataPlane::RemoveForwardingRule(const cfg::ForwardingRule& rule) {
  ChangeRules([&](cfg::ForwardingRuleList& rules) {
    // A rule that is not in the list is no error; an equal list is stored again.
    if (auto it = std::ranges::find(rules, rule); it != rules.end()) rules.erase(it);
  });
  return {};
}

}  // namespace zerla::forwarding
