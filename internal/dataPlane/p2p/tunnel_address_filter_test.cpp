/*
 * Checks the tunnel address filter on parsed multiaddresses. One test runs a table of tunnel
 * addresses over a single offered list, going through a helper that converts to and from text; the
 * other keeps one filter and changes the tunnel address between calls.
 */
#include "internal/dataPlane/p2p/tunnel_address_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zerla::p2p {
namespace {

std::vector<std::string> Filter(const std::string& tunnel, const std::vector<std::string>& in) {
  std::vector<::p2p::multiaddr::Multiaddr> addrs;
  for (const auto& text : in) addrs.push_back(::p2p::multiaddr::Multiaddr::Parse(text).value());
  std::vector<std::string> out;
  for (const auto& a : TunnelAddressFilter([&] { return tunnel; })(addrs)) {
    out.push_back(a.String());
  }
  return out;
}

TEST(TunnelAddressFilterTest, DropsOnlyTheTunnelIPItself) {
  const std::vector<std::string> offered = {
      "/ip4/10.0.0.1/udp/4001/quic-v1", "/ip4/192.168.1.10/udp/4001/quic-v1",
      "/ip6/fd00::1/udp/4001/quic-v1",  "/ip4/10.0.0.12/udp/4001/quic-v1",
      "/ip4/10.0.0.1/tcp/4001",
  };
  struct Case {
    const char* tunnel;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"10.0.0.1/24",
       {"/ip4/192.168.1.10/udp/4001/quic-v1", "/ip6/fd00::1/udp/4001/quic-v1",
        "/ip4/10.0.0.12/udp/4001/quic-v1"}},
      // A text test would drop 10.0.0.1 too, since it occurs inside 10.0.0.12.
      {"10.0.0.12/24",
       {"/ip4/10.0.0.1/udp/4001/quic-v1", "/ip4/192.168.1.10/udp/4001/quic-v1",
        "/ip6/fd00::1/udp/4001/quic-v1", "/ip4/10.0.0.1/tcp/4001"}},
      {"", offered},  // no tunnel address yet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tunnel);
    // Compares whole vectors, so the order of the kept addresses is checked too.
    EXPECT_EQ(Filter(c.tunnel, offered), c.kept);
  }
}

TEST(TunnelAddressFilterTest, ReadsTheTunnelAddressAtEveryCall) {
  std::string tunnel = "10.0.0.1/24";
  auto filter = TunnelAddressFilter([&] { return tunnel; });
  const std::vector<::p2p::multiaddr::Multiaddr> addrs = {
      ::p2p::multiaddr::Multiaddr::Parse("/ip4/10.0.0.1/udp/4001/quic-v1").value(),
      ::p2p::multiaddr::Multiaddr::Parse("/ip4/10.0.0.2/udp/4001/quic-v1").value()};
  ASSERT_EQ(filter(addrs).size(), 1u);
  tunnel = "10.0.0.2/24";
  const auto kept = filter(addrs);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.front().String(), "/ip4/10.0.0.1/udp/4001/quic-v1");
}

}  // namespace
}  // namespace zerla::p2p
