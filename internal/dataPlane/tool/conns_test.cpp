/*
 * Checks which connection survives CloseInvalidConns, what it logs, and how relayed addresses are
 * told apart. Fake connections with a chosen address, opening time and direction stand in for the
 * network, and the captured log lets the tests count entries by their text.
 */
#include "internal/dataPlane/tool/conns.h"

#include <chrono>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/logger/testing/scoped_capture.h"
#include "p2p-stack/p2p/net/connmgr/testing/fake_conn.h"

namespace zerla::tool {
namespace {

using namespace std::chrono_literals;
using p2p::connmgr::testing::FakeConn;

class ConnsTest : public ::testing::Test {
 protected:
  // Each connection gets the same TestPeer(1), since CloseInvalidConns expects connections to one
  // peer. The two streams are what the log reports as numStreams=2.
  std::shared_ptr<FakeConn> Conn(
      const char* addr, base::WallTime opened,
      p2p::network::Direction direction = p2p::network::Direction::DirOutbound) {
    return std::make_shared<FakeConn>(p2p::connmgr::testing::TestPeer(1),
                                      p2p::multiaddr::Multiaddr::Parse(addr).value(),
                                      p2p::connmgr::testing::FakeConnOptions{
                                          .direction = direction, .streams = 2, .opened = opened},
                                      nullptr, net_);
  }

  p2p::connmgr::testing::NoNetwork net_;
  logger::testing::ScopedCapture logs_;
  // 20000 whole days and ten hours, so it reads as 10:00 on some day; at_1005 and at_1003 are
  // named after the offsets added to it.
  const base::WallTime ten_ = base::WallTime(std::chrono::hours(24 * 20000 + 10));
};

TEST_F(ConnsTest, KeepsTheNewestAndClosesTheRest) {
  // The newest sits in the middle of the list, so code that simply kept the first or the last
  // would fail.
  auto at_1000 = Conn("/ip4/192.0.2.1/udp/1/quic-v1", ten_);
  auto at_1005 = Conn("/ip4/192.0.2.2/udp/1/quic-v1", ten_ + 5min);
  // Direction 7 has no name, which is how the test reaches the "(unrecognized)" text in the log.
  auto at_1003 =
      Conn("/ip4/192.0.2.3/udp/1/quic-v1", ten_ + 3min, static_cast<p2p::network::Direction>(7));
  CloseInvalidConns({at_1000, at_1005, at_1003}, "dataplane");
  EXPECT_TRUE(at_1000->IsClosed());
  EXPECT_FALSE(at_1005->IsClosed());
  EXPECT_TRUE(at_1003->IsClosed());

  const auto lines = logs_.Lines();
  // Both texts must be on the same line, so a match also proves that the entry carries the
  // function field.
  auto logged = [&](const std::string& text) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos &&
             line.find("close_invalid_conns") != std::string::npos;
    });
  };
  // Two of the three connections use the default outbound direction; the third is counted in the
  // next check.
  EXPECT_EQ(logged("Connection stats: direction=Outbound, numStreams=2, limited=false"), 2);
  EXPECT_EQ(logged("Connection stats: direction=(unrecognized), numStreams=2"), 1);
  EXPECT_EQ(logged("Closing old connection: /ip4/192.0.2.1/udp/1/quic-v1"), 1);
  EXPECT_EQ(logged("Keeping newest connection: /ip4/192.0.2.2/udp/1/quic-v1"), 1);
}

TEST_F(ConnsTest, EqualTimesKeepTheEarlierAndOneConnectionStays) {
  auto first = Conn("/ip4/192.0.2.1/udp/1/quic-v1", ten_);
  auto second = Conn("/ip4/192.0.2.2/udp/1/quic-v1", ten_);
  CloseInvalidConns({first, second}, "dataplane");
  EXPECT_FALSE(first->IsClosed());
  EXPECT_TRUE(second->IsClosed());

  auto alone = Conn("/ip4/192.0.2.9/udp/1/quic-v1", ten_);
  CloseInvalidConns({alone}, "dataplane");
  EXPECT_FALSE(alone->IsClosed());
  CloseInvalidConns({}, "dataplane");
  // The one entry comes from the pair above, as the log keeps collecting through the whole test.
  // The calls with one connection and with none return before that line.
  EXPECT_EQ(logs_.Count({"Keeping newest connection"}), 1) << "a lone connection logs none";
}

TEST_F(ConnsTest, EntriesCarryTheModuleGiven) {
  // The capture is not cleared between rounds. Searching for the module along with the message
  // keeps the counts apart, so the second round finds 2 "Connection via" entries and not 4.
  for (const char* module : {"dataplane", "controlplane"}) {
    SCOPED_TRACE(module);
    auto old = Conn("/ip4/192.0.2.1/udp/1/quic-v1", ten_);
    auto recent = Conn("/ip4/192.0.2.2/udp/1/quic-v1", ten_ + 1min);
    CloseInvalidConns({old, recent}, module);
    const std::string fields = fmt::format("module={} function=close_invalid_conns", module);
    EXPECT_EQ(logs_.Count({"Connection via", fields}), 2) << logs_.Text();
    EXPECT_EQ(logs_.Count({"Closing old connection", fields}), 1);
    EXPECT_EQ(logs_.Count({"Keeping newest connection", fields}), 1);
  }
}

TEST(IsRelayConnTest, ACircuitInTheRemoteAddress) {
  p2p::connmgr::testing::NoNetwork net;
  auto make = [&](const char* addr) {
    return FakeConn(p2p::connmgr::testing::TestPeer(1),
                    p2p::multiaddr::Multiaddr::Parse(addr).value(), {}, nullptr, net);
  };
  EXPECT_FALSE(IsRelayConn(make("/ip4/192.0.2.1/udp/4001/quic-v1")));
  // The address starts like the direct one above; what makes it a relay is the "/p2p-circuit" at
  // its end.
  EXPECT_TRUE(IsRelayConn(make(
      "/ip4/192.0.2.1/udp/4001/quic-v1/p2p/12D3KooWBSuJMaEZhdKxDrtDVmrQLAx4AYpA1bpNeFjgwEa4RXpf/"
      "p2p-circuit")));
}

}  // namespace
}  // namespace zerla::tool
