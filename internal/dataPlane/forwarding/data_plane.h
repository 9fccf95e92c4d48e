#pragma once

// The live data plane: built by NewDataPlane from the store, brought up by DataPlaneInit and set
// running by Run. It owns the TUN device, the node, the tables that map a destination to a
// neighbour, the neighbour queues, the flow shards, the open streams and datagram connections,
// the link records and every worker task of the plane.
//
// The packet road: the TUN reader (pktHandler) chooses a neighbour and appends the packet to the
// neighbour's queue; the neighbour's packet task (pktHandlerForPeer) moves it into its flow's
// queue; a scheduler takes one packet per flow per round and sends it.
//
// Threading: the fields are shared by the plane's tasks and the event handlers; each says what
// guards it. Fields replaced as whole values are read with load() and replaced with store().

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/buffer_pool.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/locked_shared_ptr.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/timer.h"
#include "internal/dataPlane/cfg/records.h"
#include "internal/dataPlane/forwarding/concurrent_map.h"
#include "internal/dataPlane/forwarding/drop_counters.h"
#include "internal/dataPlane/forwarding/flow_queue.h"
#include "internal/dataPlane/forwarding/link_status.h"
#include "internal/dataPlane/forwarding/link_timer.h"
#include "internal/dataPlane/forwarding/neighbour_sender.h"
#include "internal/dataPlane/forwarding/next_hop_table.h"
#include "internal/dataPlane/forwarding/notification.h"
#include "internal/dataPlane/forwarding/object_pool.h"
#include "internal/dataPlane/forwarding/packet_budget.h"
#include "internal/dataPlane/forwarding/packet_device.h"
#include "internal/dataPlane/forwarding/pkt_data.h"
#include "internal/dataPlane/forwarding/plane_tasks.h"
#include "internal/dataPlane/tun/tun.h"
#include "internal/eventReceiver/services.h"
#include "internal/firewallMgmt/rule_engine.h"
#include "p2p-stack/core/host/host.h"
#include "p2p-stack/core/network/network.h"

namespace zerla::forwarding {

inline constexpr int64_t kDefaultRelayRate = 125000;  // bytes per second: 1 Mbit/s
inline constexpr int kBatchSize = 16;
inline constexpr size_t kRoundListSlots = 1024;
// Flows of all neighbours together; a new flow beyond it shares one flow per shard.
inline constexpr size_t kMaxFlows = 16384;

// What NewDataPlane takes besides the store: the clock of every wait, the engine of the
// packet-filter chains, and the seams.
struct DataPlaneOptions {
  base::Clock* clock = &base::RealClock();
  firewallMgmt::RuleEngine* engine = &firewallMgmt::Engine();
  PlaneTasks tasks{};
  InitSteps init{};
};

template <typename V>
using PeerMap = std::map<std::string, V, std::less<>>;
using PktList = std::vector<PktPtr>;

class RouteHost;

class DataPlane final : public eventReceiver::DataPlaneEvents {
 public:
  explicit DataPlane(const DataPlaneOptions& options, int tun_mtu, int batch_size);
  // Cancels the plane's context and joins every task it started.
  ~DataPlane() override;
  DataPlane(const DataPlane&) = delete;
  DataPlane& operator=(const DataPlane&) = delete;

  // Packet engine, in the declared order of the plane's fields.
  PacketBuffers PacketPool;                                       // buffers of TunMTU bytes
  base::BufferPool BatchBufPool;                                  // BatchSize × (TunMTU + 2) bytes
  std::unique_ptr<::zerla::forwarding::PktDataPool> PktDataPool;  // buffers go to PacketPool
  ObjectPool<PktList> PktSlicePool;             // round lists, empty with room for 1024
  ObjectPool<PeerMap<PktList>> PktsByPeerPool;  // per-round grouping maps
  // Replaced whole by the node settings while tasks and requests read it; never null.
  base::LockedSharedPtr<const cfg::Cfg> Cfg{std::make_shared<const cfg::Cfg>()};
  base::LockedSharedPtr<const cfg::PeerCfgList> Peers;
  std::optional<tun::TUN> TunDev;                     // DataPlaneInit
  std::unique_ptr<PacketDevice> Device;               // the reader's door to TunDev
  ConcurrentMap<std::string, std::string> RevLookup;  // neighbour → tunnel address
  ConcurrentMap<std::string, std::string> PeerTable;  // address or subnet → neighbour
  ConcurrentMap<std::string, base::CancelFunc> DatagramPeerCancelTable;
  NextHopTable PktHdlPeerTable;  // the reader's next-hop table, with its own lock
  PeerMap<std::shared_ptr<flowQueue>> PktHandlerQueue;
  base::RWMutex PktHandlerQueueMux;
  base::RWMutex PktHandlerChansMux;
  base::RWMutex SetRouteToExitMux;
  base::RWMutex SetSubnetRouteMux;
  PeerMap<std::shared_ptr<p2p::network::Stream>> ActiveStreams;
  base::RWMutex ActiveStreamsMux;
  PeerMap<std::shared_ptr<p2p::network::DatagramCapableConn>> ActiveConns;
  base::RWMutex ActiveConnsMux;
  ConcurrentMap<std::string, ::zerla::forwarding::LinkStatus> LinkStatus;
  ConcurrentMap<std::string, std::shared_ptr<::zerla::forwarding::HolePunchStages>> HolePunchStages;
  LinkStatusQueue LinkStatusChan{kLinkStatusChanCapacity};
  std::shared_ptr<p2p::host::Host> Host;  // DataPlaneInit, through FileHost
  base::Context Ctx;
  base::CancelFunc Cancel;
  base::LockedSharedPtr<const cfg::ForwardingRuleList> RuleTable;  // sorted, replaced whole
  base::LockedSharedPtr<const std::string> RouteToExit;
  base::LockedSharedPtr<const std::string> DNS;
  base::LockedSharedPtr<const SubnetList> RouteSubnetToExitList;  // under SetRouteToExitMux
  base::LockedSharedPtr<const std::vector<std::string>> MasqueradeSubnet;
  std::atomic<bool> ExitNode{false};
  int UsedPort = 0;  // DataPlaneInit
  cfg::SecureOption SecureOption;
  std::atomic<bool> NodeStatus{false};
  std::vector<std::string> SelfOwnRelayAddrs;
  int64_t RelayRateLimit = kDefaultRelayRate;
  const int TunMTU;
  // What the flows, pending batches and send queues hold; declared before them, so that it
  // outlives every packet that carries a charge.
  PacketBudget Budget{kPeerHeldBytes, kTotalHeldBytes};
  std::array<flowShard, kFlowShards> FlowShards;
  Notification FairScheduleChan{1};
  PeerMap<std::shared_ptr<Notification>> PktHandlerChans;  // made and closed by the joins
  base::WaitGroup WG;
  base::Signal CheckLinkStatusChan;  // a link check is wanted
  const int BatchSize;
  PeerMap<PktList> PktBatches;
  base::Mutex PktBatchesMux;
  std::string TunnelMode;
  std::atomic<bool> SNATEnabled{false};  // written by the management API
  PeerMap<LinkTimer> PeerToTimer;        // under PeerToTimerMux
  base::Mutex PeerToTimerMux;
  // Each neighbour's sending task, made by its first hand-off while it is joined and ended by
  // its leave (senders.h).
  PeerMap<std::shared_ptr<NeighbourSender>> Senders;
  base::Mutex SendersMux;

  // Every packet the engine drops, by reason.
  DropCounters Drops;

  // Installs the chains, joins the stored neighbours, makes the TUN device and the node, and
  // sets up routing. The first failing step ends it with its error, after undoing in reverse
  // what the earlier steps made (node, routes and rules, device, joins, chains).
  [[nodiscard]] base::Result<void> DataPlaneInit();
  // Marks the plane running and starts its tasks.
  void Run();

  // The node as the tasks that the joins start see it (sending tasks, datagram receivers): they
  // run while start-up makes the node and while a failed start-up drops it again, so it is read
  // and filed under a lock. Tasks that Run starts may read Host itself.
  [[nodiscard]] std::shared_ptr<p2p::host::Host> Node() const;
  void FileHost(std::shared_ptr<p2p::host::Host> host);

  // Starts `fn` as a task of the plane: registered with WG (when `in_wg`) before it starts,
  // leaving it when fn returns; its context is a child of Ctx. The plane joins it when it goes.
  void Go(std::string name, std::function<void(const base::Context&)> fn, bool in_wg = true);

  // The TUN reader task.
  void pktHandler(const base::Context& ctx);
  // A neighbour's packet task, woken by `wake`, ended by closing it or by `ctx`; the joins
  // start it with Go, which registers it with WG.
  void pktHandlerForPeer(std::shared_ptr<Notification> wake, std::shared_ptr<flowQueue> queue,
                         std::string peer_id, const base::Context& ctx);
  // The idle-flow cleanup task: every 5 s, CleanupIdleFlows.
  void fairScheduleCleanup(const base::Context& ctx);
  // Removes the flows that are empty and were last given a packet more than 10 s before `now`.
  void CleanupIdleFlows(base::Time now);

  // The neighbour's queue, made on first use (double-checked under PktHandlerQueueMux): the
  // join's. The reader only finds it, so a packet for a neighbour that is leaving makes no queue
  // that no leave would delete; null when there is none.
  [[nodiscard]] std::shared_ptr<flowQueue> NeighbourQueue(std::string_view peer_id);
  [[nodiscard]] std::shared_ptr<flowQueue> FindNeighbourQueue(std::string_view peer_id);

  // Change RuleTable, always succeeding. Removal takes the first rule equal in all fields.
  [[nodiscard]] base::Result<void> AddForwardingRule(const cfg::ForwardingRule& rule);
  [[nodiscard]] base::Result<void> RemoveForwardingRule(const cfg::ForwardingRule& rule);

  [[nodiscard]] base::Clock& Clock() const { return clock_; }

  // The route loops (route_loop.cpp).
  // The forwarding route loop: on entry turns IPv4 forwarding on, then every 5 s brings the
  // tunnel's table in step through `host` (SetRoutePass) until `ctx` ends; then removes the
  // routes of the exit subnets and the LAN subnets. Run starts it through Go, which registers
  // it with WG before it starts.
  void SetRoute(const base::Context& ctx, RouteHost& host);
  // The bypass of an environment rule: the exit routes, the default route and the resolver
  // under SetRouteToExitMux, then the LAN-subnet routes under SetSubnetRouteMux. The tunnel
  // network's route stays, so neighbours stay reachable at their tunnel addresses.
  void removeTunnelRoutes(RouteHost& host);

  // Neighbours joining and leaving, the link expiry and the local events.
  // Join: the neighbour's tunnel address and LAN subnets become next hops, and it gets a link
  // record, a packet task, in "low_latency" a datagram receiver, and its link expiry. A neighbour
  // joined already is first left. Returns the LAN subnets.
  [[nodiscard]] base::Result<std::vector<std::string>> NewJoinedPeer(const cfg::PeerCfg& peer);
  // Leave: undoes the join and closes what was open to the neighbour; always succeeds. Holds
  // SetSubnetRouteMux throughout, and the table locks one at a time.
  [[nodiscard]] base::Result<void> RemoveJoinedPeer(const cfg::PeerCfg& peer);
  // Arms the neighbour's link expiry from its stored expire time (stopping an armed one); a link
  // expired already is disabled at once.
  void SetDisableLinkTimer(const std::string& peer_id);
  // The local events: {} on success, {"error": text} on failure; EventGetStatus answers one
  // NeighborStatus per link and "_self". Thread-safe.
  nlohmann::json EventNewJoinedPeer(const nlohmann::json& data) override;
  nlohmann::json EventRemoveJoinedPeer(const nlohmann::json& data) override;
  nlohmann::json EventAddForwardingRule(const nlohmann::json& data) override;
  nlohmann::json EventRemoveForwardingRule(const nlohmann::json& data) override;
  nlohmann::json EventExitNode(const nlohmann::json& data) override;
  nlohmann::json EventRouteToExitNode(const nlohmann::json& data) override;
  nlohmann::json EventUpdateTunAddr(const nlohmann::json& data) override;
  nlohmann::json EventGetStatus(const nlohmann::json& data) override;

 private:
  DataPlane(const DataPlaneOptions& options, int tun_mtu, int batch_size,
            std::pair<base::Context, base::CancelFunc> lifetime);

  // One packet read from the device: routed and queued, or dropped and counted.
  void HandleRead(base::Buffer buffer, size_t n, std::string& key, std::string& peer);
  // Sorts the packet of a woken neighbour into its flow.
  struct PeerTaskState;
  void HandlePeerPacket(PktPtr pkt, PeerTaskState& state);
  // One traffic sample for the bytes routed to the neighbour of `queue` since the last one.
  void ReportRouted(flowQueue& queue, std::string_view peer_id);
  std::shared_ptr<flowQueue> FlowQueueFor(uint32_t flow_hash);
  void CloseActiveStream(std::string_view peer_id);
  void ChangeRules(const std::function<void(cfg::ForwardingRuleList&)>& change);
  // Marks the stored neighbour stopped, leaves it when it was started, reloads Peers.
  void DisableLink(const std::string& peer_id);
  // The neighbours joined now, as they were joined: a second join leaves the first.
  ConcurrentMap<std::string, cfg::PeerCfg> joined_;

  base::Clock& clock_;
  firewallMgmt::RuleEngine& engine_;
  PlaneTasks tasks_;
  InitSteps init_;
  base::Mutex rules_mu_;  // serialises rule changes; readers load the list without it
  base::Mutex tasks_mu_;
  std::vector<std::unique_ptr<base::Task>> running_;
  mutable base::Mutex host_mu_;    // guards Host for Node and FileHost
  std::atomic<int64_t> flows_{0};  // flows FlowQueueFor has made and the cleanup not removed
};

// Builds the plane from the store. The first failing store read is returned.
[[nodiscard]] base::Result<std::shared_ptr<DataPlane>> NewDataPlane(DataPlaneOptions options = {});

}  // namespace zerla::forwarding
