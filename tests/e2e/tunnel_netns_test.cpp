// Two test agents, each in a network and a mount namespace of its own, carry ping and TCP
// between their dp-tun0 devices over the direct path: both on one bridge, found by mDNS.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testing/command.h"
#include "base/testing/eventually.h"
#include "tests/e2e/tunnel_topology.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class TunnelNetnsTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    for (const char* tool : {"ping", "iperf3"}) {
      if (base::testing::FindProgram(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    }
  }

  void Make(e2e::TopologyOptions options) {
    options.tunnel_mode = GetParam();
    auto made = e2e::TunnelTopology::Make(std::move(options));
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    topology_ = std::move(*made);
    auto started = topology_->StartAgents();
    ASSERT_TRUE(started.has_value()) << started.error().Message();
  }

  e2e::Agent& agent(int i) { return topology_->agent(i); }

  // Pings the other agent over the tunnel, then runs iperf3 TCP both ways.
  void ExpectPingAndTcp() {
    // The link may read its state a moment before the neighbour's route is in place.
    auto reached = topology_->WaitForPing(0, base::seconds(10));
    ASSERT_TRUE(reached.has_value()) << reached.error().Message() << "\n"
                                     << agent(0).process->Log();
    auto ping = agent(0).In({"ping", "-c", "50", "-i", "0.05", agent(1).tunnel_ip});
    ASSERT_TRUE(ping.has_value()) << ping.error().Message();
    EXPECT_THAT(*ping, HasSubstr("50 packets transmitted, 50 received"));

    auto server = e2e::Child::Start(
        {"ip", "netns", "exec", agent(1).ns, "iperf3", "-s", "-B", agent(1).tunnel_ip},
        agent(1).root + "/iperf3.log");
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    ASSERT_TRUE(base::testing::Eventually(
        [&] {
          auto listening = agent(1).In({"ss", "-ltn"});
          return listening && listening->find(agent(1).tunnel_ip + ":5201") != std::string::npos;
        },
        base::seconds(10)));
    for (bool reverse : {false, true}) {
      SCOPED_TRACE(reverse ? "from the server" : "to the server");
      std::vector<std::string> argv = {"iperf3", "-c", agent(1).tunnel_ip, "-t", "10"};
      if (reverse) argv.push_back("-R");
      auto run = agent(0).In(argv, base::seconds(60));
      ASSERT_TRUE(run.has_value()) << run.error().Message();
      EXPECT_THAT(*run, HasSubstr("receiver"));
    }
  }

  // What the plane leaves of itself in agent `i`'s namespace and /etc.
  void ExpectNoHostState(int i) {
    SCOPED_TRACE(agent(i).ns);
    auto state = topology_->ReadHostState(i);
    ASSERT_TRUE(state.has_value()) << state.error().Message();
    EXPECT_FALSE(state->tun) << "dp-tun0 remains";
    EXPECT_FALSE(state->rule30);
    EXPECT_FALSE(state->rule31);
    EXPECT_THAT(state->chains, IsEmpty());
    EXPECT_FALSE(state->blackhole);
    EXPECT_EQ(state->resolv_conf, e2e::kResolver);
  }

  // One agent is stopped through the event socket first, the other by SIGTERM alone.
  void StopBothWays() {
    const nlohmann::json down = agent(0).Send("DP-Down");
    EXPECT_EQ(down.value("error", "missing"), "") << down.dump();
    ExpectNoHostState(0);
    EXPECT_EQ(agent(1).process->Terminate(), "") << agent(1).process->Log();
    ExpectNoHostState(1);
    EXPECT_EQ(agent(0).process->Terminate(), "") << agent(0).process->Log();
  }

  std::unique_ptr<e2e::TunnelTopology> topology_;
};

TEST_P(TunnelNetnsTest, DirectPathCarriesPingAndTcpThenLeavesNothing) {
  ASSERT_NO_FATAL_FAILURE(Make({.path = e2e::Path::kDirect}));
  for (int i = 0; i < 2; ++i) {
    auto link = topology_->WaitForLink(i, "direct", agent(1 - i).carrier + ":", base::seconds(30));
    ASSERT_TRUE(link.has_value()) << link.error().Message();
    EXPECT_EQ(link->value("protocol", ""), "QUIC");
  }
  {
    auto text = topology_->FirstWebSocketReport(0);
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    const auto report = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    const auto* record = e2e::FindRecord(report, agent(1).id);
    ASSERT_NE(record, nullptr) << *text;
    EXPECT_EQ(record->value("status", ""), "direct");
    EXPECT_EQ(record->value("protocol", ""), "QUIC");
    EXPECT_THAT(record->value("endpoint", ""), StartsWith(agent(1).carrier + ":"));
  }
  // The host state of the TUN device and policy routing while the plane runs.
  {
    auto state = topology_->ReadHostState(0);
    ASSERT_TRUE(state.has_value()) << state.error().Message();
    EXPECT_TRUE(state->table10000);
    EXPECT_TRUE(state->rule30);
    EXPECT_TRUE(state->rule31);
    EXPECT_THAT(state->chains, Contains(StartsWith("mangle:ZERLAAGENT-DP-")));
  }
  ASSERT_NO_FATAL_FAILURE(ExpectPingAndTcp());
  StopBothWays();
}

INSTANTIATE_TEST_SUITE_P(Modes, TunnelNetnsTest,
                         ::testing::Values("high_throughput", "low_latency"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
