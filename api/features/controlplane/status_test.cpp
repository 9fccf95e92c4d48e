/*
 * Tests the status route from request to parsed JSON, with an in-process engine and no network.
 * Each test sets the process-wide control plane or passes its own status source, then compares the
 * answer that Get returns. The fake plane stands in for a real one, with public fields that a test
 * can change between requests.
 */
#include "api/features/controlplane/status.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/controller/control_plane.h"
#include "internal/webServer/testing/http_exchange.h"

namespace zerla::features::controlplane {
namespace {

namespace http = boost::beast::http;
using nlohmann::json;

// Returns its fields unchanged, so a test decides separately whether the plane has an address,
// whether it runs and which links it lists.
class FakeControlPlane final : public controller::ControlPlane {
 public:
  std::string agent_ip;
  bool running = false;
  json links = json::object();

  std::string AgentIP() const override { return agent_ip; }
  bool HasUserspaceTunDev() const override { return running; }
  json EventGetStatus(const json&) override { return links; }
};

class ControlPlaneStatusTest : public ::testing::Test {
 protected:
  // The current plane is process-wide state; clearing it keeps one test's fake from showing up in
  // the next.
  void TearDown() override { controller::SetCurrentControlPlane(nullptr); }

  // Builds a fresh engine for each call, so a test can ask repeatedly. An empty `status` selects
  // CurrentStatus. The check for 200 holds for failures too, since they are told apart by the body
  // and not by the HTTP status.
  json Get(StatusFn status = {}) {
    webServer::Engine engine;
    RegisterControlPlaneRoutes(engine.Root().Group("/api/v1/controlplane"), std::move(status));
    const webServer::Response got = webServer::testing::Handle(
        engine, webServer::testing::MakeRequest(http::verb::get, "/api/v1/controlplane/status"));
    EXPECT_EQ(got.result_int(), 200u);
    return json::parse(got.body());
  }
};

TEST_F(ControlPlaneStatusTest, BeforeProvisioningThereIsNoPlaneAndNothingProvisioned) {
  controller::SetCurrentControlPlane(nullptr);
  // The outer status is true although there is no plane: its absence is a valid state to report,
  // not a failure.
  EXPECT_EQ(Get(), (json{{"id", ""},
                         {"is_provision", false},
                         {"node_status", {{"status", false}}},
                         {"neighbor_status", json::array()},
                         {"status", true}}));
}

TEST_F(ControlPlaneStatusTest, ARunningPlaneListsItsLinksWithTheirRates) {
  auto plane = std::make_shared<FakeControlPlane>();
  plane->agent_ip = "100.64.0.7/10";
  plane->running = true;
  // The link carries both "tx" and "tx_per_sec" with different values, so the expected 800 proves
  // which one is read. "device_name" has no place in the answer and must be missing from it.
  plane->links = {{"12D3KooWctl",
                   {{"status", "direct"},
                    {"tx", 9000},
                    {"rx", 8000},
                    {"tx_per_sec", 800},
                    {"rx_per_sec", 1600},
                    {"latency", 12.5},
                    {"jitter", 0.5},
                    {"protocol", "quic"},
                    {"endpoint", "/ip4/203.0.113.1/udp/4001/quic-v1"},
                    {"tunnel_ip", "100.64.0.1"},
                    {"device_name", "controller"}}}};
  controller::SetCurrentControlPlane(plane);
  const json got = Get();
  EXPECT_EQ(got["is_provision"], true);
  EXPECT_EQ(got["node_status"], (json{{"status", true}}));
  EXPECT_EQ(got["neighbor_status"],
            (json::array({{{"id", "12D3KooWctl"},
                           {"status", "direct"},
                           {"tx", 800},
                           {"rx", 1600},
                           {"latency", 12.5},
                           {"jitter", 0.5},
                           {"protocol", "quic"},
                           {"endpoint", "/ip4/203.0.113.1/udp/4001/quic-v1"},
                           {"tunnel_ip", "100.64.0.1"}}})));

  // The test still shares the fake with the controller, so this change is seen by the next request
  // without setting the plane again. The links stay filled, which leaves the stopped state as the
  // only reason for an empty list.
  plane->running = false;
  EXPECT_EQ(Get()["neighbor_status"], json::array()) << "a stopped plane lists no links";
}

TEST_F(ControlPlaneStatusTest, AStatusThatIsNotTrueAnswersTheFailureText) {
  // The source sets an id to show that a failed status sends nothing of its record, only the error
  // message.
  EXPECT_EQ(Get([] { return StatusOutput{.id = "12D3KooWme", .status = false}; }),
            (json{{"status", false}, {"err_message", "failed to get control plane status"}}));
}

}  // namespace
}  // namespace zerla::features::controlplane
