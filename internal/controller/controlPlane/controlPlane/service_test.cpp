// The control plane as a service, in this process: its node listens for QUIC on 127.0.0.1, its
// store and configuration live under a temporary root.
#include "internal/controller/controlPlane/controlPlane/service.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/chan.h"
#include "base/testing/eventually.h"
#include "base/testing/process_counts.h"
#include "base/unique_fd.h"
#include "internal/config/testing/config_fixture.h"
#include "internal/controller/controlPlane/config/config.h"
#include "internal/controller/controlPlane/p2p/create_node.h"
#include "internal/database/handle.h"
#include "internal/database/single_row.h"
#include "internal/logger/testing/scoped_capture.h"
#include "p2p-stack/config/defaults.h"
#include "p2p-stack/config/options.h"
#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/core/network/resource_manager.h"
#include "p2p-stack/core/peer/testing/node_key.h"

namespace zerla::controlPlane {
namespace {

using ::p2p::host::Host;
using ::p2p::network::StreamHandler;

// Bounds dialing the node and opening the leave stream, so a node that never answers fails the
// test instead of hanging it. The wait for the handler has a shorter limit of its own.
constexpr base::Duration kWatchdog = base::seconds(20);

// The plane's node on loopback only: the real one maps ports on whatever network the host has.
base::Result<std::shared_ptr<Host>> LoopbackNode(base::ByteSpan key, int port,
                                                 StreamHandler stream_handler,
                                                 StreamHandler leave_handler) {
  // Decoded before anything else, so a bad key returns its error while no host exists yet.
  auto priv = ::p2p::crypto::UnmarshalPrivateKey(key);
  if (!priv) return std::unexpected(priv.error());
  auto node = ::p2p::New({
      ::p2p::ResourceManager(std::make_shared<::p2p::network::NullResourceManager>()),
      ::p2p::ListenAddrStrings({fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1", port)}),
      ::p2p::Identity(*priv),
  });
  // Checked before the handlers are moved from, as dereferencing a failed result would be
  // undefined.
  if (!node) return std::unexpected(node.error());
  (*node)->SetStreamHandler(std::string(p2p::kControlPlaneProtocol), std::move(stream_handler));
  (*node)->SetStreamHandler(std::string(p2p::kLeaveProtocol), std::move(leave_handler));
  return node;
}

// Gives each test a provisioned agent without touching the host's network: SetUp installs
// LoopbackNode as the factory, Provision stores the identity, controller, switches and ports that
// an enable reads, and TearDown undoes the process-wide state. A test calls Provision itself, so
// one that skips it starts with nothing stored by this fixture.
class ControlPlaneServiceTest : public zerla::config::testing::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    database::SetActiveDatabase(std::string(database::kDefaultDatabaseName));
    SetNodeFactory(LoopbackNode);
  }
  // Disable comes first, while the plane is still the current one and can be found; only then is
  // the object dropped. The factory, the restart flag and the active database name belong to the
  // process, not the fixture, so the next test would inherit them if they were not put back.
  void TearDown() override {
    Disable();
    controller::SetCurrentControlPlane(nullptr);
    SetNodeFactory({});
    p2p::ControlPlaneRestartRequested = 0;
    database::SetActiveDatabase(std::string(database::kDefaultDatabaseName));
    ConfigFixture::TearDown();
  }

  // Stores an identity and a controller, and a configuration file with these ports.
  void Provision(const std::string& cp_port, bool all_switches_on = true) {
    auto key = ::p2p::crypto::MarshalPrivateKey(*agent_.key);
    // A failed ASSERT leaves only this function, not the test, which is why callers wrap Provision
    // in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(key.has_value());
    ASSERT_TRUE(config::SaveNodeCfg("cp-tun0", "100.64.0.2/10", agent_.id.String(), *key));
    ASSERT_TRUE(config::SavePeerCfg(controller_.id.String(), "100.64.0.1"));
    // The stored options are flags that disable a feature, hence the inversion: all_switches_on =
    // true saves four times false.
    const bool off = !all_switches_on;
    ASSERT_TRUE(config::SaveSecureOption(off, off, off, off));
    WriteConfigFile(
        fmt::format("tunnels: {{controlplane_port: \"{}\", dataplane_port: \"{}\"}}\n"
                    "mgmt: {{http_port: \"{}\", https_port: \"{}\"}}\n",
                    cp_port, kDataPlanePort, kHttpPort, kHttpsPort));
    // Loads the file just written and makes it the runtime configuration, which tests later read
    // back through RuntimeConfig.
    ASSERT_TRUE(zerla::config::UpdateZerlaAgentCfg(zerla::config::LoadConfig().config));
  }
  // ASSERT needs a function returning void, so a failed search is recorded with EXPECT and yields
  // 0.
  static int FreeUdpPort() {
    auto port = zerla::config::testing::FreeTcpPort({});
    EXPECT_TRUE(port.has_value());
    return port.value_or(0);
  }

  // Three different numbers, so the test with port zero notices when one field is written over
  // another.
  static constexpr const char* kDataPlanePort = "41001";
  static constexpr const char* kHttpPort = "41002";
  static constexpr const char* kHttpsPort = "41003";
  // gtest builds a new fixture for each test, so keys differ between tests but stay the same when
  // one test calls Provision repeatedly.
  const ::p2p::peer::testing::NodeKey agent_ = ::p2p::peer::testing::NewNodeKey();
  const ::p2p::peer::testing::NodeKey controller_ = ::p2p::peer::testing::NewNodeKey();
};

// Follows one plane object through enable, commands that must not disturb it, disable, and the
// enable that replaces it.
TEST_F(ControlPlaneServiceTest, EnableDisableAndTheStatusOnTheWay) {
  ASSERT_NO_FATAL_FAILURE(Provision(std::to_string(FreeUdpPort())));
  ASSERT_TRUE(SetStatus("enable"));
  auto plane = Current();
  ASSERT_NE(plane, nullptr);
  ASSERT_NE(plane->Host, nullptr);
  EXPECT_TRUE(plane->Status);
  EXPECT_EQ(plane->Host->ID(), agent_.id);
  EXPECT_EQ(plane->ControllerID, controller_.id);
  EXPECT_EQ(plane->ControllerIP, "100.64.0.1");
  EXPECT_EQ(plane->AgentIP(), "100.64.0.2/10");
  EXPECT_TRUE(plane->HasUserspaceTunDev());
  EXPECT_EQ(controller::CurrentControlPlane(), plane);

  StatusOutput running = GetStatus();
  EXPECT_EQ(running.id, agent_.id.String());
  EXPECT_TRUE(running.is_provision);
  EXPECT_TRUE(running.node_status.status);
  ASSERT_EQ(running.neighbor_status.size(), 1u);
  EXPECT_EQ(running.neighbor_status[0].id, controller_.id.String());

  // A second enable, and texts that are no command, keep the running object.
  for (const char* command : {"enable", "restart", "Enable", ""}) {
    // The match is exact: "Enable" with a capital letter counts as unknown text, just like the
    // empty string.
    SCOPED_TRACE(command);
    ASSERT_TRUE(SetStatus(command));
    EXPECT_EQ(Current(), plane);
    EXPECT_TRUE(plane->Status);
  }

  {
    logger::testing::ScopedCapture logs;
    ASSERT_TRUE(SetStatus("disable"));
    EXPECT_EQ(logs.Count({"module=controlplane", "fn=set_status", "Disabling control plane"}), 1);
    EXPECT_EQ(logs.Count({"[INFO]", "fn=disable", "Control plane disabled successfully"}), 1);
  }
  // A disable stops the object but leaves it current, so its identity and link can still be asked
  // for below.
  EXPECT_EQ(Current(), plane);
  EXPECT_FALSE(plane->Status);
  EXPECT_FALSE(plane->HasUserspaceTunDev());
  StatusOutput stopped = GetStatus();
  EXPECT_EQ(stopped.id, agent_.id.String());
  EXPECT_FALSE(stopped.node_status.status);
  EXPECT_TRUE(stopped.neighbor_status.empty());
  EXPECT_TRUE(stopped.status);
  // Unlike GetStatus, which lists no neighbor for a stopped plane, this reply still has an entry
  // for the controller, marked offline.
  const nlohmann::json reply = plane->EventGetStatus(nullptr);
  // reply is const, and operator[] on a const json must not be given an absent key, so presence is
  // asserted first.
  ASSERT_TRUE(reply.contains(controller_.id.String())) << reply.dump();
  const nlohmann::json& link = reply[controller_.id.String()];
  EXPECT_EQ(link["status"], "offline");
  EXPECT_EQ(link["protocol"], "unknown");
  EXPECT_EQ(link["endpoint"], "unknown");
  for (const char* zero : {"tx_per_sec", "rx_per_sec", "latency", "jitter"}) {
    EXPECT_EQ(link[zero], 0) << zero;
  }
  // Seven keys are checked by value above; the size fixes the total, so a key added or dropped
  // shows up here.
  EXPECT_EQ(link.size(), 11u);

  {  // Stopped: a disable does nothing, an enable builds a new object.
    logger::testing::ScopedCapture logs;
    ASSERT_TRUE(SetStatus("disable"));
    EXPECT_EQ(logs.Count({"Disabling control plane"}), 0);
  }
  ASSERT_TRUE(SetStatus("enable"));
  ASSERT_NE(Current(), nullptr);
  // The local pointer still holds the old object, so its address cannot be reused and different
  // pointers really mean different objects.
  EXPECT_NE(Current(), plane);
  EXPECT_TRUE(Current()->Status);
}

TEST_F(ControlPlaneServiceTest, ThePrivateKeyReachesNoLog) {
  ASSERT_NO_FATAL_FAILURE(Provision(std::to_string(FreeUdpPort())));
  auto stored = config::GetNodeCfg();
  ASSERT_TRUE(stored.has_value());
  // Captures from trace level up, so the most detailed lines are searched too.
  logger::testing::ScopedCapture logs(logger::Level::kTrace);
  ASSERT_TRUE(SetStatus("enable"));
  ASSERT_NE(Current(), nullptr);
  // Copied while the plane runs, so the comparison does not depend on what a stopped object keeps.
  const base::Bytes key = Current()->AgentPrivateKey;
  ASSERT_TRUE(SetStatus("disable"));
  const std::string text = logs.Text();
  // Proves that the capture saw the enable; with an empty capture the two negative checks below
  // would pass without testing anything.
  EXPECT_THAT(text, ::testing::HasSubstr("Control plane service started successfully"));
  // Neither a piece of the stored text nor of the key's bytes.
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(stored->PrivateKey.substr(8, 16))));
  // Looks for the 16 raw bytes at offsets 8 to 23. Built from a range, the string keeps zero
  // bytes, so the search covers all 16.
  EXPECT_THAT(text,
              ::testing::Not(::testing::HasSubstr(std::string(key.begin() + 8, key.begin() + 24))));
}

// Calls NewControlPlane directly, because SetStatus succeeds whatever happens and would leave the
// error only in the log. Each case damages one piece of a good provisioning.
TEST_F(ControlPlaneServiceTest, ConstructionFailuresNameTheirStep) {
  struct Case {
    const char* name;
    std::function<void()> spoil;  // after a good provisioning
    std::string error;            // the start of the error text
  };
  // Writes the row straight to the database, so an ID or key that cannot be decoded gets in
  // without passing through SaveNodeCfg.
  auto node_row = [this](std::string id, std::string key) {
    ASSERT_TRUE(database::RewriteSingleRow(controllerModel::CfgDB{.Iface = "cp-tun0",
                                                                  .IpAddr = "100.64.0.2/10",
                                                                  .Id = std::move(id),
                                                                  .PrivateKey = std::move(key)}));
  };
  auto runtime_port = [](std::string port) {
    // Starts from a copy of the whole runtime configuration, so that only the control plane port
    // changes.
    configModel::ConfigOutput runtime = zerla::config::RuntimeConfig();
    runtime.ControlPlaneTunPort = std::move(port);
    ASSERT_TRUE(zerla::config::UpdateZerlaAgentCfg(runtime));
  };
  // Each text is only the beginning of the expected message; the decoder's own wording after the
  // colon is left open. 65536 is one above 65535, the largest port a 16-bit field can hold.
  const std::vector<Case> cases = {
      {"no identity",
       [] { ASSERT_TRUE(database::Database()->DropTable<controllerModel::CfgDB>()); },
       "no such table"},
      {"no controller",
       [] { ASSERT_TRUE(database::Database()->DropTable<controllerModel::PeerCfgDB>()); },
       "no such table"},
      {"an agent ID that does not decode", [&] { node_row("not-a-peer-id", "AAAA"); },
       "error decoding agent ID: "},
      {"a key that is not base64", [&] { node_row(agent_.id.String(), "%%%"); },
       "failed to decode private key: "},
      {"a port that is no number", [&] { runtime_port("http"); },
       "invalid control plane tunnel port: http"},
      {"a port beyond the range", [&] { runtime_port("65536"); },
       "invalid control plane tunnel port: 65536"},
      {"a controller ID that does not decode",
       [] { ASSERT_TRUE(config::SavePeerCfg("controller", "100.64.0.1")); },
       "error decoding control plane ID: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a full provisioning, which undoes the damage of the one before; its
    // saves therefore also have to work after a table was dropped.
    ASSERT_NO_FATAL_FAILURE(Provision(std::to_string(FreeUdpPort())));
    ASSERT_NO_FATAL_FAILURE(c.spoil());
    auto plane = NewControlPlane();
    ASSERT_FALSE(plane.has_value());
    EXPECT_THAT(plane.error().Message(), ::testing::StartsWith(c.error));
  }
  // Without the switches' table every switch is off.
  ASSERT_NO_FATAL_FAILURE(Provision(std::to_string(FreeUdpPort())));
  ASSERT_TRUE(database::Database()->DropTable<controllerModel::SecureOptionDB>());
  auto plane = NewControlPlane();
  ASSERT_TRUE(plane.has_value()) << plane.error();
  EXPECT_FALSE((*plane)->DisableDHT || (*plane)->DisableMDNS || (*plane)->DisableRelayTransport ||
               (*plane)->DisableUDPHolePunch);
  EXPECT_EQ((*plane)->TunMTU, 1280);
  // Before any enable the controller's link already reads as default values and its hole-punch
  // entry exists.
  EXPECT_EQ((*plane)->LinkStatus.Load(controller_.id.String()), controllerModel::LinkStatus{});
  EXPECT_TRUE((*plane)->HolePunchStages.Load(controller_.id.String()).has_value());
}

// Relies on TearDown clearing the current plane, so that it finds none even when other tests ran
// earlier in the same process.
TEST_F(ControlPlaneServiceTest, DisableWithoutAPlaneOnlyLogs) {
  logger::testing::ScopedCapture logs;
  ASSERT_TRUE(SetStatus("disable"));
  EXPECT_EQ(logs.Count({"[DEBUG]", "module=controlplane", "fn=set_status",
                        "Control plane is nil, nothing to disable"}),
            1);
  EXPECT_EQ(Current(), nullptr);
  StatusOutput status = GetStatus();
  EXPECT_EQ(status.id, "");
  EXPECT_FALSE(status.is_provision);
  EXPECT_FALSE(status.node_status.status);
}

// Provision runs once, before the loop. Each enable writes its drawn port into the runtime
// configuration, and the next one must still draw again instead of taking that number as the
// configured one.
TEST_F(ControlPlaneServiceTest, APortOfZeroIsDrawnAnewAtEachEnableAndTheOthersStay) {
  ASSERT_NO_FATAL_FAILURE(Provision("0"));
  std::vector<int> used;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(SetStatus("enable"));
    auto plane = Current();
    ASSERT_NE(plane, nullptr);
    ASSERT_TRUE(plane->Status);
    used.push_back(plane->UsedPort);
    const configModel::ConfigOutput runtime = zerla::config::RuntimeConfig();
    EXPECT_EQ(runtime.ControlPlaneTunPort, std::to_string(plane->UsedPort));
    EXPECT_EQ(runtime.DataPlaneTunPort, kDataPlanePort);
    EXPECT_EQ(runtime.MgmtPortHttp, kHttpPort);
    EXPECT_EQ(runtime.MgmtPortHttps, kHttpsPort);
    ASSERT_TRUE(SetStatus("disable"));
  }
  // Only neighboring rounds are compared; the first and third may get the same port.
  EXPECT_NE(used[0], used[1]);
  EXPECT_NE(used[1], used[2]);
}

TEST_F(ControlPlaneServiceTest, AnOccupiedPortLeavesNoPlane) {
  const int port = FreeUdpPort();
  ASSERT_NO_FATAL_FAILURE(Provision(std::to_string(port)));
  // Holds the port until the end of the test; UniqueFd closes the socket.
  base::UniqueFd blocker(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{.sin_family = AF_INET,
                 .sin_port = htons(static_cast<uint16_t>(port)),
                 .sin_addr = {.s_addr = htonl(INADDR_ANY)},
                 .sin_zero = {}};
  ASSERT_EQ(::bind(blocker.get(), reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);

  logger::testing::ScopedCapture logs;
  ASSERT_TRUE(SetStatus("enable"));
  EXPECT_EQ(logs.Count({"[ERROR]", "fn=enable", "Control plane service creation failed",
                        fmt::format("control plane tunnel port {} is already in use", port)}),
            1)
      << logs.Text();
  // The port is refused during construction, so no object becomes current, unlike a node failure,
  // which leaves a stopped one.
  EXPECT_EQ(Current(), nullptr);
  EXPECT_EQ(GetStatus().id, "");
  // Provisioning is reported from what is stored, not from the plane: it is true here although
  // there is no plane.
  EXPECT_TRUE(GetStatus().is_provision);
}

// Here construction succeeds and the start fails at the node, so the object stays current but
// stopped, and the next enable must replace it.
TEST_F(ControlPlaneServiceTest, AFailedNodeLeavesThePlaneStoppedAndTheNextEnableSucceeds) {
  ASSERT_NO_FATAL_FAILURE(Provision(std::to_string(FreeUdpPort())));
  SetNodeFactory(
      [](base::ByteSpan, int, StreamHandler, StreamHandler) -> base::Result<std::shared_ptr<Host>> {
        return std::unexpected(base::Error("no node today"));
      });
  {
    logger::testing::ScopedCapture logs;
    ASSERT_TRUE(SetStatus("enable"));
    EXPECT_EQ(logs.Count({"[ERROR]", "Control plane service initialization failed",
                          "error creating host: no node today"}),
              1)
        << logs.Text();
  }
  auto failed = Current();
  ASSERT_NE(failed, nullptr);
  EXPECT_FALSE(failed->Status);
  EXPECT_FALSE(failed->HasUserspaceTunDev()) << "the device made before the failure stays";
  EXPECT_FALSE(GetStatus().node_status.status);

  // The factory is looked up at each enable, so putting the working one back is enough to recover.
  SetNodeFactory(LoopbackNode);
  ASSERT_TRUE(SetStatus("enable"));
  ASSERT_NE(Current(), nullptr);
  EXPECT_NE(Current(), failed);
  EXPECT_TRUE(Current()->Status);
  EXPECT_TRUE(GetStatus().node_status.status);
}

// The handler runs on a stream of the very node that its disable shuts down. A disable that waited
// for this handler to end would wait for itself forever.
TEST_F(ControlPlaneServiceTest, ALeaveHandlerDisablingItsOwnNodeReturns) {
  ASSERT_NO_FATAL_FAILURE(Provision(std::to_string(FreeUdpPort())));
  // Room for one value lets TryPush succeed before anyone waits. Shared ownership keeps the
  // channel alive for a handler that outlasts the test body.
  auto returned = std::make_shared<base::Chan<bool>>(1);
  // The leave handler of the node, replaced by one that disables the plane as the leave
  // request does.
  SetNodeFactory([returned](base::ByteSpan key, int port, StreamHandler tunnel, StreamHandler) {
    // The node's own leave handler arrives as the unnamed last parameter and is dropped. The push
    // comes after SetStatus, so a value in the channel means that the disable has returned.
    return LoopbackNode(key, port, std::move(tunnel),
                        [returned](std::shared_ptr<::p2p::network::Stream>) {
                          (void)SetStatus("disable");
                          (void)returned->TryPush(true);
                        });
  });
  // The first node starts the process's lasting tasks (the system clock's timer, the releaser).
  ASSERT_TRUE(SetStatus("enable"));
  ASSERT_TRUE(SetStatus("disable"));
  // Taken after a full cycle, so the lasting tasks are part of the baseline and do not count as
  // left over.
  const auto before = base::testing::ProcessCounts::Now();

  ASSERT_TRUE(SetStatus("enable"));
  auto plane = Current();
  ASSERT_NE(plane, nullptr);
  ASSERT_TRUE(plane->Status);
  auto peer = ::p2p::New({::p2p::ListenAddrStrings({"/ip4/127.0.0.1/udp/0/quic-v1"})});
  ASSERT_TRUE(peer.has_value()) << peer.error();
  auto addr = ::p2p::multiaddr::Multiaddr::Parse(
      fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1", plane->UsedPort));
  ASSERT_TRUE(addr.has_value());
  {
    // The inner block ends the contexts and the stream before the sockets and threads are
    // compared.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kWatchdog);
    ASSERT_TRUE((*peer)->Connect(ctx, {.ID = agent_.id, .Addrs = {*addr}}).has_value());
    auto stream = (*peer)->NewStream(ctx, agent_.id, {std::string(p2p::kLeaveProtocol)});
    ASSERT_TRUE(stream.has_value()) << stream.error();
    // The protocol is settled with the first bytes.
    ASSERT_TRUE((*stream)->Write(base::Bytes{1}).has_value());
    ASSERT_TRUE((*stream)->CloseWrite().has_value());
    // A fresh context, so time spent connecting does not shorten the five seconds given to the
    // handler.
    auto [five, cancel_five] = base::WithTimeout(base::Background(), base::seconds(5));
    auto done = returned->Pop(five);
    ASSERT_TRUE(done.has_value()) << "the handler did not return within 5 s";
  }
  EXPECT_FALSE(plane->Status);
  ASSERT_TRUE((*peer)->Close().has_value());
  // Releases the test's own hold on the peer and, next, on the plane, so neither keeps anything
  // alive during the count.
  peer->reset();
  plane.reset();
  EXPECT_TRUE(base::testing::NoSocketOrThreadLeft(before));
}

TEST_F(ControlPlaneServiceTest, AStartHoldsItsTasksAndCyclesLeaveNothingBehind) {
  struct Case {
    bool all_switches_on;
    size_t tasks;
  };
  // Bootstrap, DHT, mDNS, relay keep-alive, hole punching, the three link tasks, the pump; the
  // switches take away all but the relay keep-alive, the link tasks and the pump.
  for (const Case c : {Case{true, 9}, Case{false, 5}}) {
    // With everything on, 5 + 3 + 1 = 9 tasks; with the switches off, 1 + 3 + 1 = 5, as bootstrap,
    // DHT, mDNS and hole punching go.
    SCOPED_TRACE(c.all_switches_on);
    ASSERT_NO_FATAL_FAILURE(Provision(std::to_string(FreeUdpPort()), c.all_switches_on));
    ASSERT_TRUE(SetStatus("enable"));
    ASSERT_NE(Current(), nullptr);
    EXPECT_EQ(Current()->TaskCount(), c.tasks);
    ASSERT_TRUE(SetStatus("disable"));
    EXPECT_EQ(Current()->TaskCount(), 0u);
  }

  // The cycles above have already started the lasting tasks. The last of them stored all switches
  // off, so the ten cycles below run with that setting.
  const auto before = base::testing::ProcessCounts::Now();
  // A weak pointer watches the first device without keeping it alive.
  std::weak_ptr<userspaceNetwork::UserspaceTUN> first_device;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(SetStatus("enable"));
    ASSERT_NE(Current(), nullptr);
    ASSERT_TRUE(Current()->Status);
    if (i == 0) first_device = Current()->UserspaceTunDev;
    ASSERT_TRUE(SetStatus("disable"));
  }
  // The last stopped plane is still current and would hold its resources through the checks, so it
  // is dropped first.
  controller::SetCurrentControlPlane(nullptr);
  EXPECT_TRUE(first_device.expired()) << "a tunnel stack outlived its plane";
  EXPECT_TRUE(base::testing::NoSocketOrThreadLeft(before));
  EXPECT_TRUE(base::testing::NoDescriptorLeft(before));
}

}  // namespace
}  // namespace zerla::controlPlane
