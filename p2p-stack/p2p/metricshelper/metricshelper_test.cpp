/*
 * Checks the label texts, the slice pool and the registration that tracers share, through their
 * public functions. The pool is reached by free functions and keeps its state between calls, so
 * the reuse test relies on getting back the slice it has just returned. Refusals that stop the
 * process are observed as death tests.
 */
#include "p2p-stack/p2p/metricshelper/metricshelper.h"

#include <gtest/gtest.h>

namespace p2p::metricshelper {
namespace {

constexpr const char* kPeer = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";

TEST(MetricsHelperTest, AddressLabels) {
  struct Case {
    std::string addr;
    const char* ip_version;
    const char* transport;
  };
  // With several transports in one address the last one decides: webtransport wins over the
  // quic-v1 before it, and p2p-circuit over the earlier tcp. A bare udp port is no transport of
  // the list, so it gives "other".
  const Case cases[] = {
      {"/ip4/1.2.3.4/udp/1/quic-v1", "ip4", "quic-v1"},
      {"/ip6/::1/tcp/1", "ip6", "tcp"},
      {"/dns4/example.com/tcp/1/wss", "ip4", "wss"},
      {"/dns6/example.com/tcp/1/ws", "ip6", "ws"},
      {"/dns/example.com/udp/1/quic", "unknown", "quic"},
      {std::string("/ip4/1.2.3.4/udp/1/quic-v1/webtransport/certhash/"
                   "uEiDDq4_xNyDorZBH3TlGazyJdOWSwvo4PUo5YHFMrvDE8g/p2p/") +
           kPeer,
       "ip4", "webtransport"},
      {std::string("/ip4/1.2.3.4/tcp/1/p2p/") + kPeer + "/p2p-circuit/p2p/" + kPeer, "ip4",
       "p2p-circuit"},
      {"/ip4/1.2.3.4/udp/1", "ip4", "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    base::Result<multiaddr::Multiaddr> addr = multiaddr::Multiaddr::Parse(c.addr);
    ASSERT_TRUE(addr.has_value()) << addr.error().Message();
    EXPECT_STREQ(GetIPVersion(*addr), c.ip_version);
    EXPECT_STREQ(GetTransport(*addr), c.transport);
  }
  // An address without components has no first or last one to look at, so both functions must fall
  // back.
  EXPECT_STREQ(GetIPVersion(multiaddr::Multiaddr()), "unknown");
  EXPECT_STREQ(GetTransport(multiaddr::Multiaddr()), "other");
  EXPECT_STREQ(GetDirection(network::Direction::DirInbound), "inbound");
  EXPECT_STREQ(GetDirection(network::Direction::DirOutbound), "outbound");
  EXPECT_STREQ(GetDirection(network::Direction::DirUnknown), "unknown");
}

TEST(MetricsHelperTest, PoolReusesListsAndTheirTexts) {
  auto a = GetStringSlice();
  a->Set({"outbound", "canceled: concurrent dial successful", "ip4"});
  // At 36 characters this text is too long for the in-object buffer of common string
  // implementations, so data() points at heap storage. The 33 characters set later fit into it.
  const char* storage = a->values[1].data();
  const StringSlice* kept = a.get();
  PutStringSlice(std::move(a));
  auto b = GetStringSlice();
  ASSERT_EQ(b.get(), kept) << "a returned slice is reused";
  EXPECT_TRUE(b->values.empty());
  EXPECT_GE(b->values.capacity(), 8u);
  // A long text overwrites the storage of the text at its place, instead of allocating.
  b->Set({"tcp", "canceled: other, but just as long", "ip6"});
  EXPECT_EQ(b->values[1].data(), storage);
  EXPECT_EQ(b->values,
            (base::metrics::LabelValues{"tcp", "canceled: other, but just as long", "ip6"}));
  // Going from three labels to one must also shrink the list, or stale texts would remain as extra
  // labels.
  b->Set({"one"});
  EXPECT_EQ(b->values, base::metrics::LabelValues{"one"});
  PutStringSlice(std::move(b));
}

TEST(MetricsHelperTest, SmallListStopsTheProcess) {
  // The statement runs in a child process, so the parent's pool never sees the small list.
  EXPECT_DEATH(
      {
        auto small = std::make_unique<StringSlice>();
        small->values.reserve(4);
        PutStringSlice(std::move(small));
      },
      "expected a string slice with capacity 8 or greater, got 4");
}

TEST(MetricsHelperTest, RegistrationAcceptsRepeatsOnly) {
  base::metrics::Registerer reg;
  auto gauge = std::make_shared<base::metrics::GaugeVec>(base::metrics::Opts{"ns", "g", "help"},
                                                         std::vector<std::string>{"l"});
  RegisterCollectors(reg, {gauge});
  RegisterCollectors(reg, {gauge});
  EXPECT_EQ(reg.Find("ns_g"), gauge);
  // The full name is again ns_g, but help and labels differ, so this is a conflict and not a
  // repeat.
  auto other = std::make_shared<base::metrics::GaugeVec>(base::metrics::Opts{"ns", "g", "other"},
                                                         std::vector<std::string>{});
  EXPECT_DEATH(RegisterCollectors(reg, {other}), "ns_g");
}

}  // namespace
}  // namespace p2p::metricshelper
