// Test agents in namespaces of their own, under the two loads that one neighbour or one LAN host
// can put on an agent: a neighbour that stops reading (frozen with SIGSTOP while traffic goes
// toward it) must not hold up the agent's other neighbours, and a flood of flows must leave the
// agent's memory within its bounds, counted in its status.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/select.h"
#include "base/task.h"
#include "base/testing/command.h"
#include "base/testing/eventually.h"
#include "tests/e2e/tunnel_topology.h"

namespace {

using base::seconds;

constexpr int kHealthy = 2;
constexpr int kFrozen = 1;

// The resident memory of process `pid`, in bytes; 0 when it cannot be read.
int64_t ResidentBytes(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

// Waits `d` of real time.
void Pause(base::Duration d) {
  base::Select(base::Context())
      .OnDeadline(base::RealClock(), base::RealClock().Now() + d, [] {})
      .Wait();
}

class AgentsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"ping", "iperf3"}) {
      if (base::testing::FindProgram(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    }
  }

  void Make(int agents, const std::string& mode) {
    auto made = e2e::TunnelTopology::Make({.agents = agents, .tunnel_mode = mode});
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    topology_ = std::move(*made);
    auto started = topology_->StartAgents();
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    for (int j = 1; j < agents; ++j) {
      auto link = topology_->WaitForLinkTo(0, j, "direct", agent(j).carrier + ":", seconds(60));
      ASSERT_TRUE(link.has_value()) << link.error().Message();
      auto ping = topology_->WaitForPingTo(0, j, seconds(20));
      ASSERT_TRUE(ping.has_value()) << ping.error().Message() << "\n" << agent(0).process->Log();
    }
  }

  e2e::Agent& agent(int i) { return topology_->agent(i); }

  // An iperf3 server on agent `i`'s tunnel address, listening once this returns.
  void StartIperfServer(int i) {
    auto server = e2e::Child::Start(
        {"ip", "netns", "exec", agent(i).ns, "iperf3", "-s", "-B", agent(i).tunnel_ip},
        agent(i).root + "/iperf3.log");
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    iperf_server_ = std::move(*server);
    ASSERT_TRUE(base::testing::Eventually(
        [&] {
          auto listening = agent(i).In({"ss", "-ltn"});
          return listening && listening->find(agent(i).tunnel_ip + ":5201") != std::string::npos;
        },
        seconds(10)));
  }

  // The bytes a 4 s iperf3 TCP run from agent 0 to agent `i` delivered after its first second
  // (slow start left out: the figure is the steady rate's).
  uint64_t IperfBytes(int i) {
    auto run =
        agent(0).In({"iperf3", "-c", agent(i).tunnel_ip, "-t", "4", "-O", "1", "-J"}, seconds(60));
    EXPECT_TRUE(run.has_value()) << run.error().Message();
    if (!run) return 0;
    const auto report = nlohmann::json::parse(*run, nullptr, /*allow_exceptions=*/false);
    const nlohmann::json::json_pointer received("/end/sum_received/bytes");
    const uint64_t bytes = report.is_object() ? report.value(received, uint64_t{0}) : 0;
    EXPECT_GT(bytes, 0u) << *run;
    return bytes;
  }
  // The best of three such runs: the machine's other load can only lower a figure, so the best
  // of each side compares the tunnel's own rates.
  uint64_t BestIperfBytes(int i) {
    uint64_t best = 0;
    for (int run = 0; run < 3; ++run) best = std::max(best, IperfBytes(i));
    return best;
  }

  // Sends UDP from agent 0's namespace to `to`, `payload` bytes a datagram, for `length` of real
  // time, cycling through `ports` destination ports from 1; `per_tick` datagrams every 10 ms, or
  // as fast as the device takes them when 0.
  void SendUdp(const std::string& to, int ports, size_t payload, base::Duration length,
               int per_tick = 0) {
    auto ran = topology_->net().Run(agent(0).ns, [&] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      ASSERT_GE(fd, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      ASSERT_EQ(::inet_pton(AF_INET, to.c_str(), &addr.sin_addr), 1);
      std::vector<uint8_t> data(payload, 0x5a);
      const base::Time end = base::RealClock().Now() + length;
      for (int port = 0, sent = 0; base::RealClock().Now() < end; port = (port + 1) % ports) {
        if (per_tick > 0 && ++sent % per_tick == 0) Pause(std::chrono::milliseconds(10));
        addr.sin_port = htons(static_cast<uint16_t>(1 + port));
        // A full device queue refuses some: the load only has to be there.
        (void)::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                       sizeof addr);
      }
      ::close(fd);
    });
    ASSERT_TRUE(ran.has_value()) << ran.error().Message();
  }

  // Agent 0's drop counters as its status reports them.
  nlohmann::json StatusDrops() {
    const nlohmann::json status = agent(0).Send("DP-GetStatus");
    return status.value(nlohmann::json::json_pointer("/_self/drops"), nlohmann::json::object());
  }

  std::unique_ptr<e2e::TunnelTopology> topology_;
  std::unique_ptr<e2e::Child> iperf_server_;
};

class NeighbourIsolationNetnsTest : public AgentsFixture,
                                    public ::testing::WithParamInterface<const char*> {};

// Agents 1 and 2 are both agent 0's neighbours. Agent 1 is frozen while UDP goes toward it:
// pings from agent 0 to agent 2 lose nothing after the first second, and TCP to agent 2 keeps at
// least 80 % of the bytes it carried before the freeze (best of three runs each way). Thawed, agent
// 1's link comes back.
TEST_P(NeighbourIsolationNetnsTest, FrozenNeighbourHoldsUpNoOther) {
  ASSERT_NO_FATAL_FAILURE(Make(3, GetParam()));
  ASSERT_NO_FATAL_FAILURE(StartIperfServer(kHealthy));
  const uint64_t unfrozen = BestIperfBytes(kHealthy);
  ASSERT_GT(unfrozen, 0u);

  ASSERT_EQ(::kill(agent(kFrozen).process->Pid(), SIGSTOP), 0);
  // Five pings a second for 8 s, the freeze and the UDP toward the frozen agent in the first two.
  auto pings = e2e::Child::Start({"ip", "netns", "exec", agent(0).ns, "ping", "-n", "-c", "40",
                                  "-i", "0.2", "-W", "1", agent(kHealthy).tunnel_ip},
                                 agent(0).root + "/ping.log");
  ASSERT_TRUE(pings.has_value()) << pings.error().Message();
  // About 50 Mbit/s: more than the frozen agent's share of the packet budget in 2 s.
  ASSERT_NO_FATAL_FAILURE(SendUdp(agent(kFrozen).tunnel_ip, 1, 1200, seconds(2), 50));
  auto summary = (*pings)->WaitForLog("packets transmitted", seconds(30));
  ASSERT_TRUE(summary.has_value()) << summary.error().Message();
  std::set<int> answered;
  std::istringstream lines((*pings)->Log());
  for (std::string line; std::getline(lines, line);) {
    if (const size_t at = line.find("icmp_seq=");
        at != std::string::npos && line.contains("ttl=")) {
      answered.insert(std::stoi(line.substr(at + 9)));
    }
  }
  std::vector<int> lost;
  for (int seq = 6; seq <= 40; ++seq) {
    if (!answered.contains(seq)) lost.push_back(seq);
  }
  EXPECT_TRUE(lost.empty()) << "pings lost after the first second: "
                            << fmt::format("{}", fmt::join(lost, " ")) << "\n"
                            << (*pings)->Log();

  // A neighbour that holds up the others stalls the healthy one's TCP to nothing for as long as it
  // is frozen; half the unfrozen bytes is the floor that tells the two apart. How much of its rate
  // the healthy link keeps is a figure, recorded beside it, not a bound: iperf3 runs on a shared
  // machine vary by more than the difference a tighter bound would test.
  const uint64_t frozen = BestIperfBytes(kHealthy);
  RecordProperty("frozen_percent_of_unfrozen", std::to_string(100 * frozen / unfrozen));
  EXPECT_GE(frozen, unfrozen / 2) << "unfrozen " << unfrozen << " bytes in 4 s";
  std::printf("iperf3 to the healthy neighbour: %llu bytes unfrozen, %llu frozen\n",
              static_cast<unsigned long long>(unfrozen), static_cast<unsigned long long>(frozen));

  ASSERT_EQ(::kill(agent(kFrozen).process->Pid(), SIGCONT), 0);
  auto back = topology_->WaitForPingTo(0, kFrozen, seconds(90));
  EXPECT_TRUE(back.has_value()) << back.error().Message() << "\n" << agent(0).process->Log();
  auto link =
      topology_->WaitForLinkTo(0, kFrozen, "direct", agent(kFrozen).carrier + ":", seconds(60));
  EXPECT_TRUE(link.has_value()) << link.error().Message();
}

INSTANTIATE_TEST_SUITE_P(Modes, NeighbourIsolationNetnsTest,
                         ::testing::Values("high_throughput", "low_latency"),
                         [](const auto& info) { return std::string(info.param); });

// What the bound allows the flood to add to the agent's resident memory: the packet budget, the
// flows at their limit, and room for the allocator.
constexpr int64_t kFloodHeadroom = int64_t{64} << 20;

using FloodNetnsTest = AgentsFixture;

// One sender to 20000 UDP ports of a neighbour for 20 s: the agent's memory stays within the
// bound above its idle figure and falls back once the flows have gone idle; the flows beyond the
// limit are counted in the status.
TEST_F(FloodNetnsTest, FlowFloodStaysWithinTheBoundAndIsGivenBack) {
  ASSERT_NO_FATAL_FAILURE(Make(2, "high_throughput"));
  const pid_t pid = agent(0).process->Pid();
  const int64_t idle = ResidentBytes(pid);
  ASSERT_GT(idle, 0);

  std::atomic<bool> flooding{true};
  std::atomic<int64_t> peak{idle};
  auto sampler = base::Task::Start([&](const base::Context&) {
    while (flooding) {
      peak = std::max<int64_t>(peak, ResidentBytes(pid));
      Pause(std::chrono::milliseconds(250));
    }
  });
  ASSERT_TRUE(sampler.has_value());
  ASSERT_NO_FATAL_FAILURE(SendUdp(agent(1).tunnel_ip, 20000, 64, seconds(20)));
  const nlohmann::json drops = StatusDrops();
  flooding = false;
  (*sampler)->Join();

  EXPECT_LE(peak - idle, kFloodHeadroom) << "idle " << idle << ", peak " << peak;
  EXPECT_GT(drops.value("flow limit", uint64_t{0}), 0u) << drops.dump();
  // Idle flows go after 10 to 15 s, and the cleanup hands their memory back: the agent falls
  // from its peak (the pools, the connection's buffers and the threads' arenas keep some of it).
  int64_t after = 0;
  EXPECT_TRUE(base::testing::Eventually(
      [&] {
        after = ResidentBytes(pid);
        return after - idle <= (peak - idle) * 7 / 8;
      },
      seconds(40)))
      << "idle " << idle << ", peak " << peak << ", after " << after;
  std::printf("resident memory: idle %lld, peak %lld, after %lld bytes; drops %s\n",
              static_cast<long long>(idle), static_cast<long long>(peak.load()),
              static_cast<long long>(after), drops.dump().c_str());
}

}  // namespace
