// Two test agents behind masquerading NATs, first linked through the relay program, replace that
// link by a direct QUIC connection: the relay pairs their address exchange, so each learns where
// the other's NAT is and dials it there, marked for a simultaneous open.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testing/command.h"
#include "base/testing/eventually.h"
#include "internal/dataPlane/dataPlane/status_routes.h"
#include "internal/dataPlane/forwarding/link_checker.h"
#include "internal/dataPlane/p2p/testing/ws_loopback.h"
#include "tests/e2e/tunnel_topology.h"

namespace {

using ::testing::Contains;

struct FeedEvent {
  std::string peer;
  std::string mechanism;
  std::string type;
  std::string msg;
};

std::ostream& operator<<(std::ostream& os, const FeedEvent& e) {
  return os << e.type << "/" << e.mechanism << " \"" << e.msg << "\"";
}

// An agent's hole-punch feed, subscribed from inside its namespace (its routes listen on that
// namespace's loopback only): the events of one neighbour, in the order sent.
class HolePunchFeed {
 public:
  HolePunchFeed(e2e::TunnelTopology& topology, int i, std::string peer) : peer_(std::move(peer)) {
    const std::string ready = "ready status-port=";
    auto line = topology.agent(i).process->WaitForLog(ready, base::seconds(10));
    EXPECT_TRUE(line.has_value()) << line.error().Message();
    if (!line) return;
    const int port = std::stoi(line->substr(ready.size()));
    auto ran = topology.net().Run(topology.agent(i).ns, [&] {
      boost::system::error_code ec;
      client_.ws.next_layer().connect(
          {boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
      if (!ec) {
        client_.ws.handshake("127.0.0.1", std::string(zerla::dataPlane::kHolePunchEventRoute), ec);
      }
      EXPECT_FALSE(ec) << "hole-punch feed: " << ec.message();
    });
    EXPECT_TRUE(ran.has_value()) << ran.error().Message();
  }

  // Reads until the events so far satisfy `done`, or `watchdog` passes; says which.
  bool ReadUntil(const std::function<bool(const std::vector<FeedEvent>&)>& done,
                 base::Duration watchdog) {
    const base::Time end = base::RealClock().Now() + watchdog;
    while (!done(events_)) {
      if (base::RealClock().Now() >= end || !client_.ws.is_open()) return false;
      auto text = client_.Read(base::seconds(1));
      if (!text) continue;
      const auto j = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
      EXPECT_TRUE(j.is_object()) << *text;
      if (!j.is_object() || j.value("peer_id", "") != peer_) continue;
      events_.push_back({.peer = j.value("peer_id", ""),
                         .mechanism = j.value("mechanism", ""),
                         .type = j.value("event_type", ""),
                         .msg = j.value("msg", "")});
    }
    return true;
  }

  [[nodiscard]] const std::vector<FeedEvent>& events() const { return events_; }

 private:
  const std::string peer_;
  zerla::p2p::testing::WsClient client_;
  std::vector<FeedEvent> events_;
};

bool IsCratStart(const FeedEvent& e) { return e.type == "StartHolePunch" && e.mechanism == "CRAT"; }

// The link check's "EndHolePunch" after the address exchange's last dial.
bool EndedAfterPunch(const std::vector<FeedEvent>& events) {
  auto last_start = std::find_if(events.rbegin(), events.rend(), IsCratStart);
  return last_start != events.rend() &&
         std::ranges::find(events.rbegin(), last_start, "EndHolePunch", &FeedEvent::type) !=
             last_start;
}

// A home router's NAT either drops or rejects what nobody inside asked for; a rejection comes
// back as ICMP port unreachable, which the agent's connected path socket reads as a refusal
// during the punch: the punch must get through both.
class TunnelHolePunchNetnsTest : public ::testing::TestWithParam<e2e::NatInbound> {};

TEST_P(TunnelHolePunchNetnsTest, RelayedLinkTurnsDirectThroughThePairedAddressExchange) {
  if (base::testing::FindProgram("ping").empty()) GTEST_SKIP() << "ping is not installed";
  auto made = e2e::TunnelTopology::Make({.path = e2e::Path::kRelayed,
                                         .drop_direct_udp = false,
                                         .nat_inbound = GetParam(),
                                         .relay_flags = {"--pairing"}});
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  e2e::TunnelTopology& topology = **made;
  auto started = topology.StartAgents();
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  const auto relay_log = [&] { return topology.relay()->process->Log(); };

  std::unique_ptr<HolePunchFeed> feeds[2];
  for (int i = 0; i < 2; ++i) {
    feeds[i] = std::make_unique<HolePunchFeed>(topology, i, topology.agent(1 - i).id);
  }
  if (HasFailure()) return;
  // Both links read "relay" first; the two are watched together, since either may turn direct
  // soon after.
  bool relayed[2] = {false, false};
  nlohmann::json last[2];
  ASSERT_TRUE(base::testing::Eventually(
      [&] {
        for (int i = 0; i < 2; ++i) {
          last[i] = topology.agent(i).Send("DP-GetStatus");
          const auto* record = e2e::FindRecord(last[i], topology.agent(1 - i).id);
          relayed[i] = relayed[i] || (record && record->value("status", "") == "relay");
        }
        return relayed[0] && relayed[1];
      },
      base::seconds(60)))
      << "last status: " << last[0].dump() << "\n"
      << last[1].dump();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(topology.agent(i).ns);
    auto direct = topology.WaitForLink(i, "direct", topology.NatOuterAddress(1 - i) + ":",
                                       base::seconds(120));
    ASSERT_TRUE(direct.has_value()) << direct.error().Message() << "\nrelay log:\n" << relay_log();
    EXPECT_EQ(direct->value("protocol", ""), "QUIC");
  }

  bool punched = false;  // some agent's own dial made the link: its last start has no failure
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(topology.agent(i).ns);
    ASSERT_TRUE(feeds[i]->ReadUntil(EndedAfterPunch, base::seconds(30)))
        << ::testing::PrintToString(feeds[i]->events());
    const auto& events = feeds[i]->events();
    std::vector<std::string> crat;
    for (const FeedEvent& e : events) {
      if (e.type == "EndHolePunch") {
        EXPECT_EQ(e.msg, zerla::forwarding::kEndHolePunchMsg);
        EXPECT_EQ(e.mechanism, "");
        continue;
      }
      if (e.mechanism != "CRAT") continue;
      static const std::map<std::string, std::string> kMsgs = {
          {"AddressExchange", "Receive address info from relay"},
          {"StartHolePunch", "Initiating hole punch with peer"},
          {"HolePunchAttempt", "Failed to dial peer"}};
      ASSERT_TRUE(kMsgs.contains(e.type)) << e;
      EXPECT_EQ(e.msg, kMsgs.at(e.type)) << e;
      // A failure belongs to the dial started just before it, and to no other.
      if (e.type == "HolePunchAttempt") {
        EXPECT_TRUE(!crat.empty() && crat.back() == "StartHolePunch") << e;
      }
      crat.push_back(e.type);
    }
    // The relay's address came first, then the dial at it.
    ASSERT_THAT(crat, Contains("StartHolePunch")) << ::testing::PrintToString(events);
    EXPECT_EQ(crat.front(), "AddressExchange") << ::testing::PrintToString(events);
    if (crat.back() == "StartHolePunch") punched = true;
  }
  EXPECT_TRUE(punched) << "every dial failed, yet the link is direct";

  auto reached = topology.WaitForPing(0, base::seconds(10));
  EXPECT_TRUE(reached.has_value()) << reached.error().Message();

  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(topology.agent(i).process->Terminate(), "") << topology.agent(i).process->Log();
  }
  EXPECT_EQ(topology.relay()->process->Terminate(), "") << relay_log();
}

INSTANTIATE_TEST_SUITE_P(Nats, TunnelHolePunchNetnsTest,
                         ::testing::Values(e2e::NatInbound::kDrop, e2e::NatInbound::kReject),
                         [](const auto& info) {
                           return std::string(info.param == e2e::NatInbound::kDrop ? "Drop"
                                                                                   : "Reject");
                         });

}  // namespace
