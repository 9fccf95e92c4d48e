// Two test agents, each in a network and a mount namespace of its own, carry ping and TCP
// between their dp-tun0 devices over the direct path (both on one bridge, found by mDNS) and
// through a relay (each behind a NAT of its own, direct UDP between the NATs dropped).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/testing/command.h"
#include "base/testing/eventually.h"
#include "tests/e2e/packet_capture.h"
#include "tests/e2e/tunnel_topology.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

class TunnelNetnsTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    for (const char* tool : {"ping", "iperf3"}) {
      if (base::testing::FindProgram(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    }
  }

  void Make(e2e::TopologyOptions options) {
    rmem_before_ = e2e::ReadRmemSysctls();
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
      std::vector<std::string> argv = {"iperf3", "-c", agent(1).tunnel_ip, "-t", "10", "-J"};
      if (reverse) argv.push_back("-R");
      auto run = agent(0).In(argv, base::seconds(60));
      ASSERT_TRUE(run.has_value()) << run.error().Message();
      // A floor of bytes, not the word "receiver": a tunnel that carried a trickle would pass
      // that. 1 MB in 10 s is far below any working path, the relay's 100 Mbit/s included.
      const auto report = nlohmann::json::parse(*run, nullptr, /*allow_exceptions=*/false);
      const nlohmann::json::json_pointer received("/end/sum_received/bytes");
      const uint64_t bytes = report.is_object() ? report.value(received, uint64_t{0}) : 0;
      EXPECT_GE(bytes, uint64_t{1} << 20) << *run;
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

  // The TUN device and policy routing while the planes run: the tunnel network's route was moved
  // from main into table 10000, where rule 31 finds it.
  void ExpectRunningHostState() {
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(agent(i).ns);
      auto state = topology_->ReadHostState(i);
      ASSERT_TRUE(state.has_value()) << state.error().Message();
      EXPECT_TRUE(state->table10000);
      EXPECT_TRUE(state->rule30);
      EXPECT_TRUE(state->rule31);
      EXPECT_THAT(state->table10000_routes, HasSubstr("10.99.0.0/24 dev dp-tun0"));
      EXPECT_THAT(state->main_routes, Not(HasSubstr("10.99.0.0/24")));
      EXPECT_THAT(state->chains, Contains(StartsWith("mangle:ZERLAAGENT-DP-")));
    }
  }

  // One agent is stopped through the event socket first, the other by SIGTERM alone.
  void StopBothWays() {
    const nlohmann::json down = agent(0).Send("DP-Down");
    EXPECT_EQ(down.value("error", "missing"), "") << down.dump();
    ExpectNoHostState(0);
    EXPECT_EQ(agent(1).process->Terminate(), "") << agent(1).process->Log();
    ExpectNoHostState(1);
    EXPECT_EQ(agent(0).process->Terminate(), "") << agent(0).process->Log();
    // The node raises its receive buffers where it may; from its namespace it must not reach
    // the host's.
    EXPECT_EQ(e2e::ReadRmemSysctls(), rmem_before_);
  }

  // Agent 0's eth0 while it pings the other agent carries the tunnel only as UDP between the two
  // carrier addresses: no tunnel packet leaves in the clear, and none of the carrier's datagrams
  // loops back through dp-tun0 (it would then never reach the wire).
  void ExpectOnlyCarrierUdpOnTheWire() {
    const std::string dumpcap = base::testing::FindProgram("dumpcap");
    const std::string tshark = base::testing::FindProgram("tshark");
    if (dumpcap.empty() || tshark.empty()) {
      GTEST_SKIP() << "tshark or dumpcap missing (scripts/setup installs tshark)";
    }
    auto reached = topology_->WaitForPing(0, base::seconds(10));
    ASSERT_TRUE(reached.has_value()) << reached.error().Message();
    const std::string file = agent(0).root + "/eth0.pcapng";
    base::Result<std::unique_ptr<e2e::PacketCapture>> capture =
        std::unexpected(base::Error("not started"));
    auto ran = topology_->net().Run(agent(0).ns, [&] {
      capture = e2e::PacketCapture::Start(dumpcap, file, base::seconds(10), "eth0", "ip");
    });
    ASSERT_TRUE(ran.has_value()) << ran.error().Message();
    ASSERT_TRUE(capture.has_value()) << capture.error().Message();
    constexpr int kPings = 20;
    auto ping =
        agent(0).In({"ping", "-c", std::to_string(kPings), "-i", "0.02", agent(1).tunnel_ip});
    ASSERT_TRUE(ping.has_value()) << ping.error().Message();
    ASSERT_TRUE((*capture)->WaitForPackets(2 * kPings, base::seconds(10)).has_value());
    auto stopped = (*capture)->Stop(base::seconds(10));
    ASSERT_TRUE(stopped.has_value()) << stopped.error().Message();

    auto fields = base::testing::RunCommand({tshark, "-n", "-r", file, "-T", "fields", "-E",
                                             "separator=,", "-e", "ip.src", "-e", "ip.dst", "-e",
                                             "ip.proto", "-e", "udp.srcport", "-e", "udp.dstport"});
    ASSERT_TRUE(fields.has_value()) << fields.error().Message();
    const std::string port = "41900";
    const std::string out = fmt::format("{},{},17,", agent(0).carrier, agent(1).carrier);
    const std::string in = fmt::format("{},{},17,{},", agent(1).carrier, agent(0).carrier, port);
    int sent = 0;
    int received = 0;
    std::istringstream lines(*fields);
    for (std::string line; std::getline(lines, line);) {
      // tshark's other lines (the warning about running as root) are no rows.
      if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
      // Multicast is mDNS, which is on; everything else must be the carrier's datagrams.
      const int first_octet = std::atoi(line.substr(line.find(',') + 1).c_str());
      if (first_octet >= 224 && first_octet <= 239) continue;
      if (line.starts_with(out) && line.ends_with("," + port)) {
        ++sent;
      } else if (line.starts_with(in)) {
        ++received;
      } else {
        ADD_FAILURE() << "not the carrier's UDP: " << line;
      }
    }
    EXPECT_GE(sent, kPings);
    EXPECT_GE(received, kPings);
  }

  // Packets the kernel has handed agent `i`'s dp-tun0 so far: each one the agent read.
  uint64_t TunPacketsRead(int i) {
    auto stats = agent(i).In({"ip", "-s", "-j", "link", "show", "dp-tun0"});
    EXPECT_TRUE(stats.has_value()) << stats.error().Message();
    if (!stats) return 0;
    const auto json = nlohmann::json::parse(*stats, nullptr, /*allow_exceptions=*/false);
    const auto* tx = json.is_array() && !json.empty() && json[0].contains("stats64")
                         ? &json[0]["stats64"]["tx"]
                         : nullptr;
    EXPECT_NE(tx, nullptr) << *stats;
    return tx ? tx->value("packets", uint64_t{0}) : 0;
  }

  std::unique_ptr<e2e::TunnelTopology> topology_;
  std::vector<std::pair<std::string, std::string>> rmem_before_;
};

// Drop counters that lose a packet bound for the neighbour once it has a link.
constexpr const char* kLosses[] = {"stream open", "no connection", "bad peer ID",
                                   "limiter",     "offline",       "no packet task"};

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
  ASSERT_NO_FATAL_FAILURE(ExpectRunningHostState());
  ASSERT_NO_FATAL_FAILURE(ExpectOnlyCarrierUdpOnTheWire());
  ASSERT_NO_FATAL_FAILURE(ExpectPingAndTcp());
  const uint64_t read = TunPacketsRead(0);
  StopBothWays();

  // In "low_latency" the direct path carries the traffic as datagrams: only the few packets above
  // the datagram limit (none at this MTU) may fall back to the stream.
  if (std::string(GetParam()) == "low_latency") {
    auto drops = agent(0).Drops();
    ASSERT_TRUE(drops.has_value()) << drops.error().Message();
    EXPECT_GT(read, 1000u);
    EXPECT_LE(drops->at("datagram fallback") * 100, read) << nlohmann::json(*drops).dump();
  }
}

TEST_P(TunnelNetnsTest, RelayedPathCarriesPingAndTcpThenLeavesNothing) {
  ASSERT_NO_FATAL_FAILURE(Make({.path = e2e::Path::kRelayed}));
  const std::string relay_endpoint = "10.200.0.5:";
  for (int i = 0; i < 2; ++i) {
    auto link = topology_->WaitForLink(i, "relay", relay_endpoint, base::seconds(60));
    ASSERT_TRUE(link.has_value()) << link.error().Message();
  }
  ASSERT_NO_FATAL_FAILURE(ExpectRunningHostState());
  ASSERT_NO_FATAL_FAILURE(ExpectPingAndTcp());
  // Still relayed: the traffic found no way around the relay.
  for (int i = 0; i < 2; ++i) {
    auto link = topology_->WaitForLink(i, "relay", relay_endpoint, base::seconds(1));
    EXPECT_TRUE(link.has_value()) << link.error().Message();
  }
  const uint64_t read[2] = {TunPacketsRead(0), TunPacketsRead(1)};
  StopBothWays();

  const bool low_latency = std::string(GetParam()) == "low_latency";
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(agent(i).ns);
    auto drops = agent(i).Drops();
    ASSERT_TRUE(drops.has_value()) << drops.error().Message() << "\n" << agent(i).process->Log();
    const std::string counts = nlohmann::json(*drops).dump();
    for (const char* loss : kLosses) EXPECT_EQ(drops->at(loss), 0u) << loss << " in " << counts;
    const uint64_t fallbacks = drops->at("datagram fallback");
    if (!low_latency) {
      EXPECT_EQ(fallbacks, 0u) << "high_throughput tried datagrams";
      continue;
    }
    // A relayed connection carries no datagram: every packet the agent read that no counter
    // dropped went to the stream as a counted fallback, none as a datagram.
    uint64_t dropped = 0;
    for (const auto& [reason, n] : *drops) {
      if (reason != "datagram fallback") dropped += n;
    }
    EXPECT_GE(fallbacks, 50u) << counts;
    EXPECT_GE(fallbacks + dropped, read[i]) << counts;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, TunnelNetnsTest,
                         ::testing::Values("high_throughput", "low_latency"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
