#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "p2p-stack/p2p/metricshelper/conn.h"
#include "p2p-stack/p2p/metricshelper/pool.h"
#include "p2p-stack/p2p/metricshelper/registry.h"

namespace p2p::metricshelper {
namespace {

TEST(MetricsHelperTest, IPVersionAndTransportOfAddresses) {
  struct Case {
    const char* addr;  // nullptr: the empty address
    const char* ipv;
    const char* transport;
  };
  const Case cases[] = {
      {"/dns6/x/tcp/1", "ip6", "tcp"},
      {"/dns4/x/tcp/1/ws", "ip4", "ws"},
      {"/ip4/192.0.2.1/udp/1/quic-v1/p2p/QmcEPrat8ShnCph8WjkREzt5CPXF2RwhYxYBALDcLC1iV6/"
       "p2p-circuit",
       "ip4", "p2p-circuit"},
      {"/ip6/2001:db8::1/udp/1/quic-v1/webtransport", "ip6", "webtransport"},
      {"/ip4/192.0.2.1/udp/1", "ip4", "other"},
      {"/dns/x/tcp/1", "unknown", "tcp"},
      {nullptr, "unknown", "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr ? c.addr : "empty");
    const multiaddr::Multiaddr addr =
        c.addr ? *multiaddr::Multiaddr::Parse(c.addr) : multiaddr::Multiaddr();
    EXPECT_EQ(GetIPVersion(addr), c.ipv);
    EXPECT_EQ(GetTransport(addr), c.transport);
  }
}

TEST(MetricsHelperTest, LentLabelListsComeBackEmpty) {
  auto list = GetStringSlice();
  ASSERT_NE(list, nullptr);
  list->assign({"a", "b"});
  const LabelValues* lent = list.get();
  PutStringSlice(std::move(list));
  auto again = GetStringSlice();
  EXPECT_EQ(again.get(), lent) << "the pool reuses what came back";
  EXPECT_TRUE(again->empty());
  PutStringSlice(std::move(again));
  PutStringSlice(nullptr);
}

TEST(MetricsHelperTest, RegisterCollectorsAcceptsTheSameCollectorAgain) {
  Registerer reg;
  auto c = std::make_shared<CounterVec>(Opts{.Namespace = "t", .Name = "c", .Help = ""},
                                        std::vector<std::string>{"l"});
  const std::shared_ptr<Collector> all[] = {c};
  RegisterCollectors(reg, all);
  RegisterCollectors(reg, all);
  EXPECT_EQ(reg.Find("t_c"), c);
  c->Add({"x"}, 0);
  c->Inc({"y"});
  EXPECT_EQ(c->Series(), (std::vector<LabelValues>{{"x"}, {"y"}}));
}

TEST(MetricsHelperDeathTest, RegisterCollectorsStopsOnAnotherCollectorUnderTheSameName) {
  Registerer reg;
  const std::shared_ptr<Collector> first[] = {std::make_shared<CounterVec>(
      Opts{.Namespace = "", .Name = "dup", .Help = ""}, std::vector<std::string>{})};
  const std::shared_ptr<Collector> second[] = {std::make_shared<CounterVec>(
      Opts{.Namespace = "", .Name = "dup", .Help = ""}, std::vector<std::string>{})};
  RegisterCollectors(reg, first);
  EXPECT_DEATH(RegisterCollectors(reg, second), "a different collector is registered as dup");
}

}  // namespace
}  // namespace p2p::metricshelper
