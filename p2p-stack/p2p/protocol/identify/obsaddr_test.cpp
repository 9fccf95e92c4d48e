/*
 * Drives the observed-address manager with fake connections and checks which external addresses it
 * confirms, in what order, and what NAT type it derives. Most tests go through Observe, which
 * applies reports on the test's own thread, so results can be read straight after it. The last
 * test uses Record instead, which hands reports to the worker through a queue, and needs events to
 * hold that worker still. The manager learns the node's addresses from callbacks over node_; a
 * test shapes node_ first and calls Start when it needs empty tables.
 */
#include "p2p-stack/p2p/protocol/identify/obsaddr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/event.h"
#include "p2p-stack/log/testing/log_capture.h"
#include "p2p-stack/p2p/protocol/identify/testing/addr_conn.h"

namespace p2p::identify {
namespace {

using namespace std::chrono_literals;
using multiaddr::Multiaddr;
using network::NATDeviceType;
using testing::AddrConn;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Bounds each wait on the worker, so that a stuck one fails the test instead of hanging it.
constexpr base::Duration kWatchdog = 10s;

// A text that does not parse is reported with EXPECT, since ASSERT needs a function returning
// void; the caller then goes on with an empty address.
Multiaddr MA(std::string_view text) {
  auto a = Multiaddr::Parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(Multiaddr());
}

// kQuic and kWebTransport share UDP port 4001 and so one socket; kTcp has the same number on the
// other transport, which makes it a different socket.
constexpr std::string_view kQuic = "/ip4/10.0.0.5/udp/4001/quic-v1";
constexpr std::string_view kWebTransport = "/ip4/10.0.0.5/udp/4001/quic-v1/webtransport";
constexpr std::string_view kTcp = "/ip4/10.0.0.5/tcp/4001";
constexpr std::string_view kExternal = "/ip4/203.0.113.7/udp/4001/quic-v1";

// The node the manager observes: its listen, host and interface listen addresses.
struct Node {
  std::vector<Multiaddr> listen = {MA(kQuic)};
  std::vector<Multiaddr> host = {MA(kQuic)};
  // Read anew on every interface question, so a test may flip it under a running manager.
  bool interfaces_fail = false;
  // Runs first on every interface-address question, on the worker.
  std::function<void()> on_interfaces;
};

class ObservedAddrManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }

  // A fresh manager over node_.
  void Start() {
    // The callbacks read node_ when they are called, not when the manager is made, so later
    // changes to the node show without another Start.
    mgr_ = NewObservedAddrManager([this] { return node_.listen; }, [this] { return node_.host; },
                                  [this]() -> base::Result<std::vector<Multiaddr>> {
                                    if (node_.on_interfaces) node_.on_interfaces();
                                    if (node_.interfaces_fail)
                                      return std::unexpected(base::Error("no interfaces"));
                                    return node_.listen;
                                  },
                                  nullptr)
               .value();
  }

  // A connection on `local` from the n-th distinct IPv4 host.
  std::shared_ptr<AddrConn> From(int n, std::string_view local = kQuic) {
    return std::make_shared<AddrConn>(
        MA(local), MA(fmt::format("/ip4/198.51.{}.{}/udp/5000/quic-v1", n / 200, n % 200 + 1)));
  }

  // `count` connections from new distinct hosts, each reporting `observed`, applied at once.
  std::vector<std::shared_ptr<AddrConn>> Observe(int count, std::string_view observed,
                                                 std::string_view local = kQuic) {
    std::vector<std::shared_ptr<AddrConn>> conns;
    for (int i = 0; i < count; ++i) {
      // The counter runs on across calls and across Start, so each report comes from a host not
      // used before in this test and counts as a new observer.
      conns.push_back(From(next_host_++, local));
      // Skips the queue and the worker, so the vote is in the tables when this returns.
      mgr_->maybeRecordObservation(conns.back(), MA(observed));
    }
    return conns;
  }

  // Must stay above mgr_: members are destroyed in reverse order, and the manager's callbacks read
  // this one.
  Node node_;
  std::unique_ptr<ObservedAddrManager> mgr_;
  int next_host_ = 0;
};

TEST(ThinWaistTest, SplitAndObserverKeys) {
  const struct {
    const char* addr;
    const char* tw;  // nullptr: no thin-waist form
    const char* rest;
  } splits[] = {
      {"/ip4/1.2.3.4/udp/1/quic-v1/webtransport", "/ip4/1.2.3.4/udp/1", "/quic-v1/webtransport"},
      {"/ip6/2001:db8::1/tcp/1", "/ip6/2001:db8::1/tcp/1", ""},
      {"/ip4/1.2.3.4", nullptr, nullptr},
      {"/ip4/1.2.3.4/ip6/::1", nullptr, nullptr},
      {"/ip6zone/eth0/ip6/fe80::1/tcp/1", nullptr, nullptr},
      {"/dns4/example.org/tcp/1", nullptr, nullptr},
  };
  for (const auto& c : splits) {
    SCOPED_TRACE(c.addr);
    auto tw = thinWaistForm(MA(c.addr));
    if (c.tw == nullptr) {
      ASSERT_FALSE(tw.has_value());
      // The refusal must quote the whole address, not just the part that did not fit.
      EXPECT_EQ(tw.error().Message(), std::string("not a thinwaist address: ") + c.addr);
      continue;
    }
    ASSERT_TRUE(tw.has_value()) << tw.error();
    EXPECT_EQ(tw->Addr, MA(c.addr));
    EXPECT_EQ(tw->TW, MA(c.tw));
    EXPECT_EQ(tw->Rest.String(), c.rest);
  }

  // Expected observer keys: the plain host for IPv4, also when mapped into IPv6, and the first 56
  // bits for IPv6. In 2001:db8:aa:bbcc the fourth group keeps its high byte, giving bb00. A zone
  // in front is skipped, and an address without an IP has no key.
  const std::pair<const char*, const char*> observers[] = {
      {"/ip4/198.51.100.1/tcp/1", "198.51.100.1"},
      {"/ip6/::ffff:198.51.100.1/tcp/1", "198.51.100.1"},
      {"/ip6/2001:db8:aa:bbcc:1::1/udp/1", "2001:db8:aa:bb00::"},
      {"/ip6zone/eth0/ip6/2001:db8:aa:bbff::2/udp/1", "2001:db8:aa:bb00::"},
      {"/dns4/example.org/tcp/1", nullptr},
      {"/p2p-circuit", nullptr},
  };
  for (const auto& [remote, key] : observers) {
    SCOPED_TRACE(remote);
    auto observer = getObserver(MA(remote));
    if (key == nullptr) {
      EXPECT_FALSE(observer.has_value());
    } else {
      // The fallback text equals none of the expected keys, so an unexpected error shows as a
      // mismatch.
      EXPECT_EQ(observer.value_or("error"), key);
    }
  }
}

TEST_F(ObservedAddrManagerTest, FourDistinctObserversConfirmAnAddress) {
  // Three observers are one short of the threshold; the single report further down is the fourth
  // and tips it.
  Observe(3, kExternal);
  EXPECT_THAT(mgr_->Addrs(), IsEmpty());
  EXPECT_THAT(mgr_->AddrsFor(MA(kQuic)), IsEmpty());
  Observe(1, kExternal);
  EXPECT_THAT(mgr_->Addrs(), ElementsAre(MA(kExternal)));
  EXPECT_THAT(mgr_->AddrsFor(MA(kQuic)), ElementsAre(MA(kExternal)));
  // A local address without a thin-waist form, be it empty or a DNS name, gets an empty answer and
  // not a failure.
  EXPECT_THAT(mgr_->AddrsFor(Multiaddr()), IsEmpty());
  EXPECT_THAT(mgr_->AddrsFor(MA("/dns4/example.org/udp/4001/quic-v1")), IsEmpty());
}

TEST_F(ObservedAddrManagerTest, OneHostOrOneSlash56IsOneObserver) {
  const struct {
    const char* name;
    // Each case has four connections, so confirmation depends on how many observers they collapse
    // into. Fourth groups 0100 and 01ff share the high byte 01 and thus a /56, leaving three
    // observers; 0100 and 0200 differ, leaving four.
    std::vector<const char*> remotes;
    bool confirmed;
  } cases[] = {
      {"two connections from one IPv4 host",
       {"/ip4/198.51.100.1/udp/5000", "/ip4/198.51.100.1/udp/5001", "/ip4/198.51.100.2/udp/5000",
        "/ip4/198.51.100.3/udp/5000"},
       false},
      {"an IPv4-mapped observer is its IPv4 host",
       {"/ip6/::ffff:198.51.100.1/udp/5000", "/ip4/198.51.100.1/udp/5000",
        "/ip4/198.51.100.2/udp/5000", "/ip4/198.51.100.3/udp/5000"},
       false},
      {"two IPv6 hosts in one /56",
       {"/ip6/2001:db8:1:100::1/udp/5000", "/ip6/2001:db8:1:1ff::2/udp/5000",
        "/ip6/2001:db8:2::1/udp/5000", "/ip6/2001:db8:3::1/udp/5000"},
       false},
      {"four IPv6 /56 networks",
       {"/ip6/2001:db8:1:100::1/udp/5000", "/ip6/2001:db8:1:200::1/udp/5000",
        "/ip6/2001:db8:2::1/udp/5000", "/ip6/2001:db8:3::1/udp/5000"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manager for each case, or votes of the previous one would add to the count.
    Start();
    for (const char* remote : c.remotes) {
      auto conn = std::make_shared<AddrConn>(MA(kQuic), MA(std::string(remote) + "/quic-v1"));
      mgr_->maybeRecordObservation(conn, MA(kExternal));
    }
    EXPECT_EQ(mgr_->Addrs().size(), c.confirmed ? 1u : 0u);
  }
}

TEST_F(ObservedAddrManagerTest, AtMostThreeByObserversThenByText) {
  // By bytes .2 would win the tie at 4 observers; by text "...113.10" sorts first.
  Observe(6, "/ip4/203.0.113.5/udp/4001/quic-v1");
  // Three addresses tie at 4 observers for the one place left after those with 6 and 5.
  Observe(4, "/ip4/203.0.113.2/udp/4001/quic-v1");
  Observe(4, "/ip4/203.0.113.9/udp/4001/quic-v1");
  Observe(5, "/ip4/203.0.113.4/udp/4001/quic-v1");
  Observe(4, "/ip4/203.0.113.10/udp/4001/quic-v1");
  const std::vector<Multiaddr> want = {MA("/ip4/203.0.113.5/udp/4001/quic-v1"),
                                       MA("/ip4/203.0.113.4/udp/4001/quic-v1"),
                                       MA("/ip4/203.0.113.10/udp/4001/quic-v1")};
  EXPECT_EQ(mgr_->AddrsFor(MA(kQuic)), want);
  // The same limit of three shows in Addrs, whose order is not checked here.
  EXPECT_THAT(mgr_->Addrs(), UnorderedElementsAre(want[0], want[1], want[2]));
}

TEST_F(ObservedAddrManagerTest, AVoteMovesOnceAndCloseWithdrawsIt) {
  constexpr std::string_view kOther = "/ip4/203.0.113.8/udp/4001/quic-v1";
  auto x = Observe(4, kExternal);
  ASSERT_THAT(mgr_->Addrs(), ElementsAre(MA(kExternal)));

  // A connection has one vote, so its new report takes the old one back: kExternal falls from 4 to
  // 3 and kOther gets 1.
  mgr_->maybeRecordObservation(x[0], MA(kOther));
  EXPECT_THAT(mgr_->Addrs(), IsEmpty()) << "the moved vote left 3 observers";
  mgr_->maybeRecordObservation(x[0], MA(kOther));  // the same again: still one vote
  // With the moved vote this makes 4 for kOther, while kExternal stays at 3.
  Observe(3, kOther);
  EXPECT_THAT(mgr_->Addrs(), ElementsAre(MA(kOther)));

  // Clears the signal left by the reports above, so that the one taken after removeConn comes from
  // the withdrawal.
  std::ignore = mgr_->addrRecordedNotif().TryTake();
  std::ignore = x[0]->Close();
  mgr_->removeConn(x[0]);
  EXPECT_TRUE(mgr_->addrRecordedNotif().TryTake()) << "a withdrawn vote signals";
  EXPECT_THAT(mgr_->Addrs(), IsEmpty()) << "a repeated report counted twice would keep 4";
  mgr_->removeConn(x[0]);  // nothing left to withdraw
  EXPECT_FALSE(mgr_->addrRecordedNotif().TryTake());

  // The three votes left on kExternal must have survived the moves: one more makes 4.
  Observe(1, kExternal);
  EXPECT_THAT(mgr_->Addrs(), ElementsAre(MA(kExternal)));
}

TEST_F(ObservedAddrManagerTest, RefusedObservations) {
  const struct {
    const char* name;
    const char* local;
    const char* observed;
    bool interfaces_fail;
    const char* log;  // what the refusal logs, if anything
  } cases[] = {
      {"accepted", kQuic.data(), kExternal.data(), false, "added own observed listen addr"},
      {"loopback", kQuic.data(), "/ip4/127.0.0.1/udp/4001/quic-v1", false, nullptr},
      {"NAT64", kQuic.data(), "/ip6/64:ff9b::cb00:7107/udp/4001/quic-v1", false, nullptr},
      {"relayed", kQuic.data(), "/ip4/203.0.113.7/udp/4001/quic-v1/p2p-circuit", false, nullptr},
      {"local port is not a listening one", "/ip4/10.0.0.5/udp/55555/quic-v1", kExternal.data(),
       false, nullptr},
      {"TCP on a QUIC-only node", kQuic.data(), "/ip4/203.0.113.7/tcp/4001", false,
       "observed multiaddr doesn't match the transports of any announced addresses"},
      {"no interface addresses", kQuic.data(), kExternal.data(), true,
       "failed to get interface listen addrs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before Start, so the manager meets the failure from its first question on.
    node_.interfaces_fail = c.interfaces_fail;
    Start();
    log::testing::LogCapture capture;
    Observe(4, c.observed, c.local);
    // The case is found by its name, so renaming that row means changing this text too.
    const bool accepted = std::string_view(c.name) == "accepted";
    EXPECT_EQ(mgr_->Addrs().size(), accepted ? 1u : 0u);
    if (c.log != nullptr) {
      // One line for each of the four reports: every one is judged anew.
      EXPECT_EQ(capture.Count(c.log), 4u);
    }
    if (!accepted) {
      EXPECT_FALSE(capture.Contains("added own observed listen addr"));
    }
  }
}

TEST_F(ObservedAddrManagerTest, ListenAddressesOnTheSameSocketAreInferred) {
  // Both addresses sit on UDP port 4001, so what observers say of the QUIC one also tells where
  // WebTransport is reachable.
  node_.listen = {MA(kQuic), MA(kWebTransport)};
  node_.host = node_.listen;
  Start();
  Observe(4, kExternal);  // QUIC connections only
  const Multiaddr wt = MA("/ip4/203.0.113.7/udp/4001/quic-v1/webtransport");
  // Interface and plain listen addresses both name the WebTransport socket: it comes once.
  EXPECT_THAT(mgr_->Addrs(), UnorderedElementsAre(MA(kExternal), wt));
  EXPECT_THAT(mgr_->AddrsFor(MA(kWebTransport)), ElementsAre(wt));
  EXPECT_THAT(mgr_->AddrsFor(MA(kTcp)), IsEmpty()) << "another socket";

  // No Start here: the votes must stay, and the same answer must now come from the plain listen
  // addresses.
  node_.interfaces_fail = true;
  log::testing::LogCapture capture;
  EXPECT_THAT(mgr_->Addrs(), UnorderedElementsAre(MA(kExternal), wt));
  EXPECT_TRUE(capture.Contains(
      "failed to get interface resolved listen addrs. Using just the listen addrs"));
}

TEST_F(ObservedAddrManagerTest, NATTypeFromHowObserversSpread) {
  const struct {
    const char* name;
    // Nine observations are the fewest that give a verdict. Nine ports with one each put 3 in the
    // top three, below 9/2 = 4, hence symmetric.
    std::vector<int> per_port;  // observers of each observed UDP port
    NATDeviceType udp;
  } cases[] = {
      {"8 observations", {8}, NATDeviceType::NATDeviceTypeUnknown},
      {"9 on 9 ports", {1, 1, 1, 1, 1, 1, 1, 1, 1}, NATDeviceType::NATDeviceTypeSymmetric},
      {"9 on one address", {9}, NATDeviceType::NATDeviceTypeCone},
      // The top three hold 4 of 9: not below 9/2 in whole numbers.
      {"top three at half the total", {2, 1, 1, 1, 1, 1, 1, 1}, NATDeviceType::NATDeviceTypeCone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    for (size_t port = 0; port < c.per_port.size(); ++port) {
      Observe(c.per_port[port], fmt::format("/ip4/203.0.113.7/udp/{}/quic-v1", 6000 + port));
    }
    // The first of the pair is TCP, which stays unknown because these reports are all UDP.
    EXPECT_EQ(mgr_->getNATType(), std::pair(NATDeviceType::NATDeviceTypeUnknown, c.udp));
  }

  node_.listen = {MA(kQuic), MA(kTcp)};
  node_.host = node_.listen;
  Start();
  Observe(9, "/ip4/203.0.113.7/tcp/4001", kTcp);
  Observe(9, kExternal);
  EXPECT_EQ(mgr_->getNATType(),
            std::pair(NATDeviceType::NATDeviceTypeCone, NATDeviceType::NATDeviceTypeCone));
  // 9 + 1 + 1 of 39 on the likeliest three: a new port for most connections.
  for (int port = 0; port < 30; ++port) {
    Observe(1, fmt::format("/ip4/203.0.113.7/tcp/{}", 8000 + port), kTcp);
  }
  // The top three hold 11, below 39/2 = 19, so TCP turns symmetric; the UDP votes are judged apart
  // and stay cone.
  EXPECT_EQ(mgr_->getNATType(),
            std::pair(NATDeviceType::NATDeviceTypeSymmetric, NATDeviceType::NATDeviceTypeCone))
      << "TCP comes first";
}

TEST_F(ObservedAddrManagerTest, TheQueueHolds16AndClosedConnectionsLeaveNoTrace) {
  constexpr std::string_view kOther = "/ip4/203.0.113.8/udp/4001/quic-v1";
  base::Event entered, release;
  // Stops the worker inside its first observation. Later questions, also those from Addrs on the
  // test thread, find the event fired and pass.
  node_.on_interfaces = [&] {
    if (entered.IsFired()) return;
    entered.Fire();
    ASSERT_TRUE(release.WaitFor(kWatchdog));
  };
  log::testing::LogCapture capture;
  auto record = [&](int host, std::string_view observed) {
    auto conn = From(host);
    mgr_->Record(conn, MA(observed));
    return conn;
  };
  record(0, kExternal);
  // Without this wait the first observation might still sit in the queue and take one of the 16
  // places.
  ASSERT_TRUE(entered.WaitFor(kWatchdog)) << "the worker took the first observation";
  for (int host = 1; host <= 12; ++host) record(host, kExternal);
  for (int host = 13; host <= 15; ++host) record(host, kOther);
  // The 16th queued one: its connection closes before the worker comes to it.
  auto closed = record(16, kOther);
  // Nothing is recorded for this connection yet, so removeConn has no vote to withdraw; the worker
  // must notice the closed flag itself when it applies the report.
  std::ignore = closed->Close();
  mgr_->removeConn(closed);
  EXPECT_EQ(capture.Count("dropping address observation due to full buffer"), 0u);
  record(17, kOther);
  record(18, kOther);
  EXPECT_EQ(capture.Count("dropping address observation due to full buffer"), 2u);
  std::vector<std::vector<log::Field>> dropped;
  for (const auto& e : capture.Entries()) {
    if (e.message == "dropping address observation due to full buffer") dropped.push_back(e.fields);
  }
  const std::string observed(kOther);
  EXPECT_THAT(dropped,
              ElementsAre(ElementsAre(log::Field{"from", From(17)->RemoteMultiaddr().String()},
                                      log::Field{"observed", observed}),
                          ElementsAre(log::Field{"from", From(18)->RemoteMultiaddr().String()},
                                      log::Field{"observed", observed})));

  base::Event last_applied;
  // The worker stands still until release fires, so setting the hook now is no race. This
  // connection is the last one queued, so asking whether it is closed means the earlier reports
  // are done.
  closed->on_is_closed = [&] { last_applied.Fire(); };
  release.Fire();
  ASSERT_TRUE(last_applied.WaitFor(kWatchdog));
  // Taken under the table lock the worker holds while it applies: all are in now.
  EXPECT_THAT(mgr_->Addrs(), ElementsAre(MA(kExternal)))
      << "3 observers of the other address; a counted closed or dropped one would make 4";
  ASSERT_TRUE(mgr_->Close().has_value());
  // A new host for kOther: were it still applied, it would be the fourth observer and confirm that
  // address.
  record(19, kOther);
  EXPECT_THAT(mgr_->Addrs(), ElementsAre(MA(kExternal))) << "tables stay readable after Close";
}

}  // namespace
}  // namespace p2p::identify
