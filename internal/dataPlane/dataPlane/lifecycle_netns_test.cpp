#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/netlink/rtnetlink.h"
#include "base/netlink/testing/ip_command.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/testing/command.h"
#include "base/testing/eventually.h"
#include "base/testing/process_counts.h"
#include "internal/controller/control_plane.h"
#include "internal/dataPlane/cfg/own_cfg.h"
#include "internal/dataPlane/cfg/peers.h"
#include "internal/dataPlane/cfg/single_values.h"
#include "internal/dataPlane/cfg/tables.h"
#include "internal/dataPlane/dataPlane/lifecycle.h"
#include "internal/dataPlane/dataPlane/testing/lifecycle_fixture.h"
#include "internal/dataPlane/forwarding/default_route.h"
#include "internal/dataPlane/forwarding/link_monitor.h"
#include "internal/dataPlane/forwarding/notification.h"
#include "internal/dataPlane/tool/host_files.h"
#include "internal/database/handle.h"
#include "internal/eventReceiver/handle_event.h"
#include "internal/eventSender/send_event.h"
#include "internal/network/address.h"

namespace zerla::dataPlane {
namespace {

using netlink::testing::Ip;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Tables() {
  std::string all;
  for (const char* table : {"filter", "nat", "mangle"}) {
    auto out = base::testing::RunCommand({"iptables", "-t", table, "-S"});
    EXPECT_TRUE(out.has_value());
    if (out) all += *out;
  }
  return all;
}

constexpr const char* kPeerOn = "12D3KooWRBy97UB99e3J6hiPesre1MZeuNQvfan4gBziswrRJsNK";
constexpr const char* kPeerOff = "12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv";

bool HasTun() { return network::GetInterfaceIpv4Addr("dp-tun0").has_value(); }

class LifecycleNetnsTest : public testing::LifecycleFixture {
 protected:
  // The node's tunnel address and a started and a stopped neighbour.
  void Store() {
    ASSERT_TRUE(cfg::Init("dp-tun0").has_value());
    ASSERT_TRUE(cfg::UpdateCfg(cfg::Node{.IpAddr = "10.99.0.1/24"}).has_value());
    for (auto [id, ip, status] :
         {std::tuple{kPeerOn, "10.99.0.2", true}, std::tuple{kPeerOff, "10.99.0.3", false}}) {
      ASSERT_TRUE(cfg::SetupPeer2Cfg("add", {.Id = id, .IpAddr = ip, .Status = status}));
    }
  }
  void ExpectRunning(bool running) {
    auto dp = CurrentDataPlane();
    ASSERT_NE(dp, nullptr);
    EXPECT_EQ(dp->NodeStatus.load(), running);
    EXPECT_EQ(HasTun(), running);
  }
};

TEST_F(LifecycleNetnsTest, DisableBeforeAnyEnableOnlyMakesAStoppedPlane) {
  Store();
  Ports("41900");
  InBench([&] {
    ASSERT_EQ(CurrentDataPlane(), nullptr);
    ASSERT_TRUE(SetStatus("disable", false).has_value());
    ExpectRunning(false);
    EXPECT_THAT(Tables(), Not(HasSubstr("ZERLAAGENT-DP-")));
    EXPECT_TRUE(Served().empty());
    EXPECT_EQ(signals_, 0);
    EXPECT_TRUE(SetStatus("restart", false).has_value()) << "any other text does nothing";
    ExpectRunning(false);
  });
}

TEST_F(LifecycleNetnsTest, EnableTwiceThenDisableLeavesNothingBehind) {
  Store();
  Ports("41900");
  InBench([&] {
    ASSERT_TRUE(SetStatus("enable", false).has_value());
    ExpectRunning(true);
    auto dp = CurrentDataPlane();
    EXPECT_EQ(dp->UsedPort, 41900);
    ASSERT_TRUE(SetStatus("enable", false).has_value());
    EXPECT_EQ(CurrentDataPlane(), dp) << "a second enable changes nothing";
    // The enable's own signal; the running plane's link checker adds its own after each check.
    EXPECT_TRUE(base::testing::Eventually([&] { return signals_ >= 1; }));

    // What a running plane gathers: an exit route with its blackholes, a DNS server, a link
    // record that no leave event reaches.
    auto link = netlink::LinkByName("dp-tun0");
    ASSERT_TRUE(link.has_value());
    ASSERT_TRUE(forwarding::SetupDefaultRoute(*dp->TunDev, *link, "enable").has_value());
    ASSERT_THAT(Ip({"-6", "route"}), HasSubstr("blackhole"));
    ASSERT_TRUE(tool::ModifyReslovConf("10.99.0.53").has_value());
    forwarding::SetupLinkStatus(*dp, forwarding::kLinkAdd, "peerGone",
                                forwarding::LinkStatus{.Tx = 7000,
                                                       .Rx = 9000,
                                                       .TxPerSec = 5,
                                                       .RxPerSec = 6,
                                                       .Latency = 3,
                                                       .Status = "direct",
                                                       .TunnelIP = "10.99.0.9"});
    ASSERT_TRUE(dp->LinkStatus.Load(kPeerOn).has_value()) << "the started neighbour joined";
    EXPECT_THAT(Tables(), HasSubstr("ZERLAAGENT-DP-"));

    OnDisableStep([&](std::string_view step) {
      // The leave events come while the device still exists; the device and the host routing
      // are gone before the wait for the tasks.
      if (step == "leave events") {
        EXPECT_TRUE(HasTun());
      }
      if (step == "host routing") {
        EXPECT_FALSE(HasTun());
        EXPECT_FALSE(dp->NodeStatus);
      }
    });
    const int before = signals_;  // the link checker signals too
    ASSERT_TRUE(SetStatus("disable", false).has_value());
    EXPECT_THAT(Steps(),
                ElementsAre("lan policy", "peers read", "leave events", "cancel", "streams",
                            "datagram conns", "notifications", "link samples", "host routing",
                            "tasks ended", "node closed", "links offline", "status signalled"));
    EXPECT_THAT(Served(), ElementsAre("DP-RemoveJoinedPeer", "DP-RemoveJoinedPeer"));
    EXPECT_EQ(CurrentDataPlane(), dp) << "the stopped plane stays current";
    ExpectRunning(false);
    EXPECT_THAT(Ip({"rule"}), Not(HasSubstr("lookup 10000")));
    EXPECT_THAT(Ip({"rule"}), Not(HasSubstr("suppress_prefixlength")));
    EXPECT_THAT(Tables(), Not(HasSubstr("ZERLAAGENT-DP-")));
    EXPECT_THAT(Ip({"-6", "route"}), Not(HasSubstr("blackhole")));
    EXPECT_EQ(Resolver(), testing::kSystemResolver);
    EXPECT_FALSE(dp->LinkStatus.Load(kPeerOn).has_value()) << "its leave removed the record";
    auto gone = dp->LinkStatus.Load("peerGone");
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(*gone, (forwarding::LinkStatus{.Tx = 7000,
                                             .Rx = 9000,
                                             .Status = "offline",
                                             .Protocol = "unknown",
                                             .EndPoint = "unknown",
                                             .TunnelIP = "10.99.0.9"}));
    EXPECT_TRUE(base::testing::Eventually([&] { return signals_ > before; }));
  });
}

// Whether a thread of this process carries `name`.
bool HasThread(std::string_view name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

// The loop that follows moved devices belongs to the plane's run: its LAN-policy stop joins it
// before the plane's context ends, and nothing of the run is left once the disable returns.
TEST_F(LifecycleNetnsTest, DisableLeavesNoPortForwardingTask) {
  Store();
  Ports("41900");
  InBench([&] {
    // Process-wide tasks that start once and stay come up in a first run.
    ASSERT_TRUE(SetStatus("enable", false).has_value());
    ASSERT_TRUE(SetStatus("disable", false).has_value());
    const base::testing::ProcessCounts before = base::testing::ProcessCounts::Now();
    ASSERT_TRUE(SetStatus("enable", false).has_value());
    ExpectRunning(true);
    EXPECT_TRUE(HasThread("pf-auto-adapt"));
    OnDisableStep([&](std::string_view step) {
      if (step == "lan policy") {
        EXPECT_FALSE(HasThread("pf-auto-adapt"));
      }
    });
    ASSERT_TRUE(SetStatus("disable", false).has_value());
    ExpectRunning(false);
    EXPECT_TRUE(base::testing::NoSocketOrThreadLeft(before));
  });
}

// The stop cannot read the stored neighbours (the store cannot be opened): it ends there with the
// error, the LAN policy off but the plane still running; a later disable runs the whole sequence.
TEST_F(LifecycleNetnsTest, UnreadableNeighboursLeaveThePlaneRunning) {
  Store();
  Ports("41900");
  InBench([&] {
    ASSERT_TRUE(SetStatus("enable", false).has_value());
    ExpectRunning(true);
    database::SetActiveDatabase("no/such/directory/db");
    auto failed = SetStatus("disable", false);
    database::SetActiveDatabase(std::string(database::kDefaultDatabaseName));
    ASSERT_FALSE(failed.has_value());
    EXPECT_THAT(failed.error().Message(), HasSubstr("Failed to get peer configuration list"));
    EXPECT_TRUE(Served().empty()) << "no leave without the list";
    ExpectRunning(true);
    ASSERT_TRUE(SetStatus("disable", false).has_value());
    ExpectRunning(false);
  });
}

TEST_F(LifecycleNetnsTest, BootEnableHonoursDisableOnBootAndTheApiDoesNot) {
  Store();
  Ports("41900");
  ASSERT_TRUE(cfg::UpdateSecureOptionCfg({.DisableDataPlaneOnBoot = true}).has_value());
  InBench([&] {
    ASSERT_TRUE(SetStatus("enable", /*boot=*/true).has_value());
    ExpectRunning(false);
    EXPECT_TRUE(base::testing::Eventually([&] { return signals_ == 1; }));
    ASSERT_TRUE(SetStatus("enable", false).has_value());
    ExpectRunning(true);
  });
}

TEST_F(LifecycleNetnsTest, PortZeroDrawsANewPortOnEveryEnableAndAFixedOneStays) {
  Store();
  Ports("0");
  InBench([&] {
    std::vector<int> used;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(SetStatus("enable", false).has_value());
      used.push_back(CurrentDataPlane()->UsedPort);
      ASSERT_TRUE(SetStatus("disable", false).has_value());
    }
    for (int port : used) EXPECT_GT(port, 0);
    EXPECT_TRUE(used[0] != used[1] || used[1] != used[2]) << "three draws gave one port";
  });
  Ports("41900");
  InBench([&] {
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(SetStatus("enable", false).has_value());
      EXPECT_EQ(CurrentDataPlane()->UsedPort, 41900);
      ASSERT_TRUE(SetStatus("disable", false).has_value());
    }
  });
}

// A failed start-up is reported and leaves nothing of its own: the next enable finds the device
// name and the port free. Failures at the device, at the node and after the node.
TEST_F(LifecycleNetnsTest, FailedStartUpReportsAndUndoesItself) {
  Store();
  Ports("41900");
  InBench([&] {
    Ip({"link", "add", "dp-tun0", "type", "veth", "peer", "name", "dp-tun1"});
    auto enabled = SetStatus("enable", false);
    ASSERT_FALSE(enabled.has_value());
    EXPECT_THAT(enabled.error().Message(), HasSubstr("error creating TUN Device: "));
    EXPECT_FALSE(CurrentDataPlane()->NodeStatus);
    EXPECT_THAT(Tables(), Not(HasSubstr("ZERLAAGENT-DP-")));
    EXPECT_THAT(Ip({"link", "show", "dp-tun0"}), HasSubstr("dp-tun0@dp-tun1"))
        << "the veth is not ours to delete";
    Ip({"link", "del", "dp-tun0"});

    node_fails_ = true;
    enabled = SetStatus("enable", false);
    ASSERT_FALSE(enabled.has_value());
    EXPECT_EQ(enabled.error().Message(), "error creating LibP2P Node: no node");
    EXPECT_FALSE(HasTun());
    EXPECT_THAT(Tables(), Not(HasSubstr("ZERLAAGENT-DP-")));
    EXPECT_FALSE(CurrentDataPlane()->LinkStatus.Load(kPeerOn).has_value())
        << "the joined neighbour left again";

    // A step after the node fails: the node goes again with its port.
    node_fails_ = false;
    after_node_ = [] { Ip({"link", "del", "dp-tun0"}); };
    enabled = SetStatus("enable", false);
    ASSERT_FALSE(enabled.has_value());
    EXPECT_THAT(enabled.error().Message(), HasSubstr("error bring up tun device: "));
    EXPECT_EQ(CurrentDataPlane()->Host, nullptr);

    after_node_ = nullptr;
    ASSERT_TRUE(SetStatus("enable", false).has_value());
    ExpectRunning(true);
    EXPECT_EQ(CurrentDataPlane()->UsedPort, 41900) << "the same port, bound again";
  });
}

// A control plane that only answers its status and records its disabling.
class FakeControlPlane final : public controller::ControlPlane {
 public:
  std::string AgentIP() const override { return "100.64.0.5/10"; }
  bool HasUserspaceTunDev() const override { return true; }
  nlohmann::json EventGetStatus(const nlohmann::json&) override { return {{"status", "up"}}; }
  void Disable() { disabled = true; }
  std::atomic<bool> disabled{false};
};

// The controller's leave request, as the controller link will run it: both planes disabled side
// by side, the stored tables dropped, the data plane enabled again on the empty store.
TEST_F(LifecycleNetnsTest, TheLeaveSequenceComesBackOnAnEmptyStore) {
  Store();
  Ports("41900");
  auto control = std::make_shared<FakeControlPlane>();
  controller::SetCurrentControlPlane(control);
  InBench([&] {
    EXPECT_EQ(eventReceiver::handleEvent({{"event", "CP-GetStatus"}}),
              nlohmann::json({{"status", "up"}}));
    ASSERT_TRUE(SetStatus("enable", false).has_value());
    auto before = CurrentDataPlane();
    {
      base::Task data([](const base::Context&) { EXPECT_TRUE(SetStatus("disable", false)); });
      base::Task ctl([&](const base::Context&) { control->Disable(); });
      data.Join();
      ctl.Join();
    }
    EXPECT_TRUE(control->disabled);
    ASSERT_TRUE(Db()->DropTable<cfg::PeerCfgDB>().has_value());
    ASSERT_TRUE(SetStatus("enable", false).has_value());
    const int signalled = signals_;
    ASSERT_TRUE(forwarding::StatusChangedChan().Push(base::Background(), std::monostate{}));
    EXPECT_TRUE(base::testing::Eventually([&] { return signals_ > signalled; }));
    auto after = CurrentDataPlane();
    ASSERT_NE(after, before);
    ExpectRunning(true);
    EXPECT_TRUE(after->Peers.load()->empty());
    EXPECT_FALSE(after->LinkStatus.Load(kPeerOn).has_value());
  });
  controller::SetCurrentControlPlane(nullptr);
}

// While Disable holds the command lock, status commands wait for it without holding an event
// server slot: with 64 of them waiting, the leave events of the disable are still served at once,
// and one more is refused.
TEST_F(LifecycleNetnsTest, StatusCommandsWaitForADisableWithoutHoldingItsSlots) {
  Store();
  Ports("41900");
  InBench([&] {
    ASSERT_TRUE(SetStatus("enable", false).has_value());
    constexpr int kWaiting = 64;
    std::vector<std::unique_ptr<base::Task>> senders;
    base::Mutex mu;
    std::vector<nlohmann::json> replies;
    auto send = [&](const char* event) {
      auto task = base::Task::Start([&, event](const base::Context&) {
        auto sent = eventSender::SendEvent({{"event", event}});
        std::lock_guard lock(mu);
        replies.push_back(sent.reply);
      });
      ASSERT_TRUE(task.has_value());
      senders.push_back(std::move(*task));
    };
    OnDisableStep([&](std::string_view step) {
      if (step != "lan policy") return;
      for (int i = 0; i < kWaiting; ++i) send("DP-Up");
      send("DP-Down");
      EXPECT_TRUE(base::testing::Eventually([&] {
        return std::ranges::count(Served(), "DP-Up") == kWaiting &&
               std::ranges::count(Served(), "DP-Down") == 1;
      }));
    });
    ASSERT_TRUE(SetStatus("disable", false).has_value());
    OnDisableStep(nullptr);
    EXPECT_FALSE(CurrentDataPlane()->LinkStatus.Load(kPeerOn).has_value())
        << "the leave event was not served";
    for (auto& task : senders) task->Join();
    ASSERT_EQ(replies.size(), size_t{kWaiting + 1});
    // One command past the server's bound of waiting connections is refused, and counted.
    const nlohmann::json done{{"error", ""}};
    const nlohmann::json refused{{"error", "too many data-plane commands waiting"}};
    EXPECT_EQ(std::ranges::count(replies, done), kWaiting);
    EXPECT_EQ(std::ranges::count(replies, refused), 1);
    EXPECT_EQ(server_->WaitingRefused(), 1u);
  });
}

}  // namespace
}  // namespace zerla::dataPlane
