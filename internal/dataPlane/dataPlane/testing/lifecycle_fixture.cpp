/*
 * Sets up and runs tests of the data plane's enable and disable commands. SetUp prepares the
 * store, the system hooks and a resolver file; InBench then runs a test body in a network
 * namespace of its own, with a local QUIC host as the node, an event server and a receiver of
 * status signals. The hooks and the recorded steps and events are shared between the test and
 * these tasks, the records under a mutex.
 */
#include "internal/dataPlane/dataPlane/testing/lifecycle_fixture.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "base/fs_root.h"
#include "base/netlink/testing/ip_command.h"
#include "base/netlink/testing/netns_thread.h"
#include "internal/config/config.h"
#include "internal/dataPlane/dataPlane/services.h"
#include "internal/dataPlane/forwarding/notification.h"
#include "internal/eventReceiver/handle_event.h"
#include "internal/network/port.h"
#include "p2p-stack/config/defaults.h"

namespace zerla::dataPlane::testing {

void LifecycleFixture::SetUp() {
  TempStoreTest::SetUp();
  // Only the port check does real work; the two hooks for rule tables are left empty.
  config::SetSystemHooks(
      {.verify_random_port = [](const std::vector<std::string>& avoid) -> base::Result<int> {
         auto port = network::VerifyRandomPort(avoid);
         if (!port) return std::unexpected(port.error());
         return static_cast<int>(*port);
       },
       .remove_rules_from_tables = {},
       .add_rules_to_tables = {}});
  std::filesystem::create_directories(base::Path("/etc"));
  std::ofstream(base::Path("/etc/resolv.conf")) << kSystemResolver;
  DropCurrentDataPlane();
  // A signal the previous test's last command left unreceived would be counted as this one's.
  std::ignore = forwarding::StatusChangedChan().TryPop();
}

void LifecycleFixture::TearDown() {
  // The plane goes first, while the options, services, hooks and store it was made with are still
  // in place.
  DropCurrentDataPlane();
  SetLifecycleOptions({});
  eventReceiver::SetEventServices({});
  config::SetSystemHooks({});
  TempStoreTest::TearDown();
}

void LifecycleFixture::Ports(const std::string& port) {
  configModel::Config file;
  file.Mgmt = {.HttpPort = "41002", .HttpsPort = "41003"};
  file.Tunnels = {.ControlPlanePort = "41001", .DataPlanePort = port};
  auto saved = config::SaveConfig(file);
  EXPECT_TRUE(saved.has_value()) << saved.error().Message();
}

void LifecycleFixture::InBench(const std::function<void()>& body) {
  auto ran = netlink::testing::RunInFreshNetns([&] {
    // Loopback starts down in a new namespace, and the host and the event server need it.
    netlink::testing::Ip({"link", "set", "lo", "up"});
    auto create_node = [this](forwarding::DataPlane& dp, int port) -> base::Result<void> {
      // Lets a test make node creation fail; after_node_ below runs only once the host is set.
      if (node_fails_) return std::unexpected(base::Error("no node"));
      auto host =
          p2p::New({p2p::ListenAddrStrings({fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1", port)})});
      if (!host) return std::unexpected(host.error());
      dp.Host = *host;
      if (after_node_) after_node_();
      return {};
    };
    LifecycleOptions options = ProductionLifecycle(PlaneOptions(create_node, clock_));
    options.OnDisableStep = [this](std::string_view step) {
      std::function<void(std::string_view)> hook;
      {
        // The hook is copied under the lock and called without it, so it may itself call Steps()
        // or OnDisableStep without a deadlock.
        std::lock_guard lock(mu_);
        steps_.emplace_back(step);
        hook = on_step_;
      }
      if (hook) hook(step);
    };
    SetLifecycleOptions(std::move(options));
    UseDataPlaneEventServices();
    server_ = std::make_unique<eventReceiver::EventServer>(
        eventReceiver::EventServerOptions{.dispatch = [this](const nlohmann::json& request) {
          std::string name = request.value("event", "");
          // Runs before the name is recorded, so an event that the hook holds up is not yet in
          // Served().
          if (on_event_) on_event_(name);
          {
            std::lock_guard lock(mu_);
            served_.push_back(name);
          }
          return eventReceiver::handleEvent(request);
        }});
    base::Task serve([this](const base::Context&) { server_->Serve(); });
    // Without this wait, a body that sends an event at once could find nobody listening.
    ASSERT_TRUE(server_->WaitListening(base::seconds(10)));
    // Commands block on their second signal when nobody receives. This task lives until the lambda
    // ends, so the closing disable below still has its receiver.
    base::Task signals([this](const base::Context& ctx) {
      while (forwarding::StatusChangedChan().Pop(ctx)) ++signals_;
    });
    body();
    (void)SetStatus("disable", false);
    DropCurrentDataPlane();
    // Makes Serve return, which the join then waits for.
    server_->Shutdown();
    serve.Join();
  });
  ASSERT_TRUE(ran.has_value()) << ran.error().Message();
}

void LifecycleFixture::OnDisableStep(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(mu_);
  on_step_ = std::move(hook);
}

std::vector<std::string> LifecycleFixture::Served() const {
  std::lock_guard lock(mu_);
  return served_;
}

std::vector<std::string> LifecycleFixture::Steps() const {
  std::lock_guard lock(mu_);
  return steps_;
}

// A file that cannot be opened gives an empty string.
std::string LifecycleFixture::Resolver() {
  std::ifstream in(base::Path("/etc/resolv.conf"));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace zerla::dataPlane::testing
