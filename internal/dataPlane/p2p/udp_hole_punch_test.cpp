/*
 * Runs the hole-punch task against a scripted host and a clock that is driven forward, and checks
 * the filter for own addresses separately. The fixture gives one neighbour a link record, a stage
 * holding done_ and a peer table; RunTask runs udpHolePunch to its end on that state, and the
 * tests then read the dial count, the event list, the captured log and the stage. One test lets
 * every dial fail and counts full rounds, another shows the early ends.
 */
#include "internal/dataPlane/p2p/udp_hole_punch.h"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/task.h"
#include "internal/dataPlane/forwarding/plane_log.h"
#include "internal/dataPlane/p2p/hole_punch_event.h"
#include "internal/dataPlane/p2p/testing/drive_clock.h"
#include "internal/dataPlane/p2p/testing/hole_punch_fixture.h"
#include "internal/logger/testing/scoped_capture.h"
#include "p2p-stack/core/network/context.h"
#include "p2p-stack/core/peer/testing/node_key.h"

namespace zerla::p2p {
namespace {

using namespace std::chrono_literals;
using ::p2p::multiaddr::Multiaddr;

const base::WallTime kT0 = base::WallTime(std::chrono::hours(24 * 20000));
constexpr const char* kRelayed = "/ip4/192.0.2.50/udp/4001/quic-v1/p2p-circuit";

class UDPHolePunchTest : public ::testing::Test {
 protected:
  UDPHolePunchTest() {
    f_.links.Store(pid_, forwarding::LinkStatus{.Status = "relay"});
    // The stage carries the same done_ the task is given; with another queue the task would leave
    // Status true.
    f_.stages.Store(pid_, std::make_shared<forwarding::HolePunchStages>(
                              forwarding::HolePunchStages{.Status = true, .Done = done_}));
    // The neighbour itself and one more, with its LAN.
    f_.peer_table.Store("10.99.0.2", pid_);
    f_.peer_table.Store("10.99.0.3", "other");
    f_.peer_table.Store("192.168.50.0/24", "other");
  }

  std::string Addr(const std::string& transport) const { return transport + "/p2p/" + pid_; }

  // Runs the task to its end under a clock that skips every wait.
  void RunTask(const std::map<std::string, std::string>& addrs,
               const std::shared_ptr<base::Chan<std::monostate>>& done) {
    const HolePunchEnv env = f_.Env();
    // Steps of the shortest pause, so that the minute of rest passes quickly.
    testing::ClockDriver driver(f_.clock, 0, 100ms);
    base::Task task([&](const base::Context&) {
      udpHolePunch(base::Background(), env, addrs, kMechanismCRAT, p_, done);
    });
    ASSERT_TRUE(task.WaitFor(60s));
  }

  testing::HolePunchFixture f_;
  const ::p2p::peer::ID p_ = ::p2p::peer::testing::NewNodeKey().id;
  // Built from p_, so it must stay declared after it.
  const std::string pid_ = p_.String();
  const std::shared_ptr<base::Chan<std::monostate>> done_ =
      std::make_shared<base::Chan<std::monostate>>(0);
};

TEST_F(UDPHolePunchTest, UnreachableAddressesGetFiveRoundsOfDialsThenARest) {
  logger::testing::ScopedCapture logs;
  const std::vector<std::string> dialable = {
      Addr("/ip4/198.51.100.7/udp/4001/quic-v1"),
      // Contains the neighbour's tunnel address 10.99.0.2 as text only.
      Addr("/ip4/10.99.0.20/udp/4001/quic-v1"),
  };
  // All of these name the linked neighbour, so each is announced with an AddressExchange event
  // every round before the filter drops it.
  const std::vector<std::string> never = {
      Addr("/ip4/198.51.100.7/tcp/4001"),
      Addr("/ip4/198.51.100.7/udp/4001/quic-v1/p2p-circuit"),
      Addr("/ip4/127.0.0.1/udp/4001/quic-v1"),
      Addr("/ip4/10.99.0.1/udp/4001/quic-v1"),     // own tunnel address
      Addr("/ip4/10.99.0.3/udp/4001/quic-v1"),     // a neighbour's tunnel address
      Addr("/ip4/192.168.50.9/udp/4001/quic-v1"),  // inside a neighbour's LAN
      Addr("/ip6/2001:db8::1/udp/4001/quic-v1"),   // no IPv4
  };
  std::map<std::string, std::string> addrs;
  for (const auto& a : dialable) addrs.emplace(a, "");
  for (const auto& a : never) addrs.emplace(a, "");
  // Skipped before any event: not parsable, or naming a peer without a link record.
  addrs.emplace("/not/an/address", "");
  addrs.emplace(
      "/ip4/198.51.100.8/udp/4001/quic-v1/p2p/" + ::p2p::peer::testing::NewNodeKey().id.String(),
      "");

  std::set<std::string> dialled;
  f_.host->Net().ScriptDial([&](const base::Context& ctx) -> base::Result<void> {
    EXPECT_EQ(::p2p::network::GetSimultaneousConnect(ctx),
              std::make_tuple(true, true, std::string("hole-punch")));
    // The dial is given only a peer, so its address is read from the peerstore at that moment; a
    // filtered address stored there would show up in the set.
    for (const auto& a : f_.host->Peerstore()->Addrs(p_)) dialled.insert(Addr(a.String()));
    return std::unexpected(base::Error("no route"));
  });
  const base::Time start = f_.clock.Now();
  RunTask(addrs, done_);

  EXPECT_EQ(dialled, std::set<std::string>(dialable.begin(), dialable.end()));
  const int per_round = static_cast<int>(dialable.size());
  EXPECT_EQ(f_.host->Net().Dials(), 5 * per_round);
  // 2 dialable and 7 filtered addresses make 9 events a round, 45 in all.
  EXPECT_EQ(f_.CountEvents("AddressExchange", "CRAT"),
            5 * static_cast<int>(dialable.size() + never.size()));
  EXPECT_EQ(f_.CountEvents("StartHolePunch", "CRAT"), 5 * per_round);
  EXPECT_EQ(f_.CountEvents("HolePunchAttempt", "CRAT"), 5 * per_round);
  // 45 address events plus 10 starts and 10 failed attempts give 65, which leaves no room for an
  // event from the two skipped entries.
  EXPECT_EQ(f_.Events().size(), 5 * (dialable.size() + never.size()) + 10 * dialable.size());
  EXPECT_EQ(logs.Count({"[INFO]", "wait for 60 seconds before next hole punch attempt for peer",
                        forwarding::ShortPeer(p_)}),
            1);
  // Five one-second ticks and the full rest make 65 seconds on the fixture's clock; an early end
  // would fall short.
  EXPECT_GE(f_.clock.Now() - start, 5s + 60s);
  // The dial-state log reports a peer that keeps failing once.
  EXPECT_EQ(logs.Count({"DialPeer failed", "fn=udp_holepunch"}), 1);
  EXPECT_FALSE((*f_.stages.Load(pid_))->Status);
  EXPECT_TRUE(done_->IsClosed());
}

TEST_F(UDPHolePunchTest, EndsOnceTheNeighbourIsReachedDirectlyOverUDP) {
  struct Case {
    const char* name;
    bool connected_before;  // a direct UDP connection exists when the task starts
    int dials;
  };
  const Case cases[] = {
      {"reached at the start of a round: no dial", true, 0},
      // The dial brings a connection, the ping fails (streams never open), so the task goes on
      // and finds the connection at the next round; a successful dial sends no attempt event.
      {"reached through the first dial", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HolePunchFixture& f = f_;
    // A new host per case starts with no dials and no connections, while events and stages carry
    // on from the case before, hence the events_before offset.
    f.host = std::make_shared<testing::ScriptedHost>();
    auto relayed = f.host->Net().AddConn(p_, kRelayed, kT0);
    if (c.connected_before) f.host->Net().AddConn(p_, "/ip4/198.51.100.7/udp/4001/quic-v1", kT0);
    // Plays a punch that works: the direct connection appears during the dial. The first case
    // never gets this far.
    f.host->Net().ScriptDial([&](const base::Context&) -> base::Result<void> {
      f.host->Net().AddConn(p_, "/ip4/198.51.100.7/udp/4001/quic-v1", kT0 + 1min);
      return {};
    });
    const size_t events_before = f.Events().size();
    auto done = std::make_shared<base::Chan<std::monostate>>(0);
    // The queue of the previous case is closed by now, so each case needs its own, both filed in
    // the stage and passed to the task.
    f.stages.Store(pid_, std::make_shared<forwarding::HolePunchStages>(
                             forwarding::HolePunchStages{.Status = true, .Done = done}));
    RunTask({{Addr("/ip4/198.51.100.7/udp/4001/quic-v1"), ""}}, done);
    EXPECT_TRUE(done->IsClosed());
    EXPECT_EQ(f.host->Net().Dials(), c.dials);
    // With a direct connection in place the relayed one is expected to be closed, even in the case
    // without a dial.
    EXPECT_TRUE(relayed->IsClosed());
    int starts = 0, attempts = 0;
    const auto events = f.Events();
    for (size_t i = events_before; i < events.size(); ++i) {
      starts += events[i].event_type == "StartHolePunch";
      attempts += events[i].event_type == "HolePunchAttempt";
    }
    // One start event per dial: when the peer is already reached, TryAddress returns before the
    // event is sent.
    EXPECT_EQ(starts, c.dials);
    EXPECT_EQ(attempts, 0);
    EXPECT_FALSE((*f.stages.Load(pid_))->Status);
  }
}

TEST(AdvertisableAddrTest, KeepsOnlyDirectUDPAddressesOffTheTunnel) {
  struct Case {
    const char* addr;
    bool kept;
  };
  // 2001:db8::1 is kept here although DialableAddr refuses it, as only the dialling side insists
  // on IPv4; ::1 shows that loopback is refused in IPv6 too.
  const Case cases[] = {
      {"/ip4/198.51.100.7/udp/4001/quic-v1", true},
      {"/ip6/2001:db8::1/udp/4001/quic-v1", true},
      {"/ip4/10.99.0.10/udp/4001/quic-v1", true},  // only contains the tunnel address as text
      {"/ip4/10.99.0.1/udp/4001/quic-v1", false},
      {"/ip4/127.0.0.1/udp/4001/quic-v1", false},
      {"/ip6/::1/udp/4001/quic-v1", false},
      {"/ip4/198.51.100.7/tcp/4001", false},
      {"/ip4/198.51.100.7/udp/4001/quic-v1/p2p-circuit", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(AdvertisableAddr(*Multiaddr::Parse(c.addr), "10.99.0.1"), c.kept);
  }
}

}  // namespace
}  // namespace zerla::p2p
