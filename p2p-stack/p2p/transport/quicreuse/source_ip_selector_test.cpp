/*
 * Checks the route choice in two ways: against hand-written routes and addresses, where the
 * expected answer follows from the lists alone, and against the tables of a fresh network
 * namespace, set up with ip commands and read back through netlink. Small helpers turn text into
 * the byte fields that the netlink types hold; a colon in the text makes it IPv6.
 */
#include "p2p-stack/p2p/transport/quicreuse/source_ip_selector.h"

#include <sys/socket.h>

#include <string>

#include <gtest/gtest.h>

#include "base/netlink/testing/netns_thread.h"
#include "base/testing/command.h"

namespace p2p::quicreuse {
namespace {

using zerla::netlink::Address;
using zerla::netlink::Route;

base::Bytes IP(const char* text) {
  auto e = base::Endpoint::FromIP(text, 0);
  EXPECT_TRUE(e.has_value()) << text;
  auto bytes = e->IPBytes();
  return base::Bytes(bytes.begin(), bytes.end());
}

// Length 0 leaves `dst` unset, the form of a default route; the text then serves only to choose
// the family.
Route Via(const char* dst, uint8_t len, int oif, const char* gateway = nullptr, uint32_t metric = 0,
          const char* prefsrc = nullptr) {
  Route r;
  r.family = std::string(dst).find(':') != std::string::npos ? AF_INET6 : AF_INET;
  r.dst_len = len;
  if (len > 0) r.dst = IP(dst);
  r.oif = oif;
  if (gateway != nullptr) r.gateway = IP(gateway);
  if (prefsrc != nullptr) r.prefsrc = IP(prefsrc);
  r.priority = metric;
  return r;
}

// The prefix length stays 0 because the selector reads only the index, the family and the bytes.
Address On(int index, const char* ip) {
  return Address{.index = index,
                 .family = static_cast<uint8_t>(
                     std::string(ip).find(':') != std::string::npos ? AF_INET6 : AF_INET),
                 .prefix_len = 0,
                 .address = IP(ip)};
}

TEST(SourceIPSelectorTest, LongestPrefixThenMetricAndItsSource) {
  Route unreachable = Via("203.0.113.0", 24, 0);
  unreachable.oif.reset();
  routeSourceIPSelector selector(
      {
          Via("0.0.0.0", 0, 1, "192.0.2.1", 100),
          Via("0.0.0.0", 0, 2, "198.51.100.1", 50),
          Via("192.0.2.0", 24, 1),
          Via("198.51.100.128", 25, 2, nullptr, 0, "198.51.100.200"),
          unreachable,
          Via("2001:db8::", 32, 3, "2001:db8::1"),
      },
      {On(1, "192.0.2.10"), On(1, "192.0.2.11"), On(2, "198.51.100.9"), On(2, "2001:db8:9::9"),
       On(3, "2001:db8::10")});
  struct Case {
    const char* remote;
    int interface;
    const char* gateway;  // nullptr: directly attached
    const char* source;   // nullptr: no route
  };
  // The last byte 130 lies in the /25 that starts at 128 and takes that route's own source, while
  // 5 lies outside and goes by the default route of metric 50. 2001:db9::1 differs from
  // 2001:db8::/32 in the 32nd bit, and there is no IPv6 default to catch it.
  const Case cases[] = {
      {"192.0.2.77", 1, nullptr, "192.0.2.10"},
      {"8.8.8.8", 2, "198.51.100.1", "198.51.100.9"},
      {"198.51.100.130", 2, nullptr, "198.51.100.200"},
      {"198.51.100.5", 2, "198.51.100.1", "198.51.100.9"},
      {"203.0.113.9", 2, "198.51.100.1", "198.51.100.9"},
      {"2001:db8:5::1", 3, "2001:db8::1", "2001:db8::10"},
      {"2001:db9::1", 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    const base::Endpoint remote = *base::Endpoint::FromIP(c.remote, 4001);
    auto got = selector.Route(remote);
    if (c.source == nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), std::string("no route to ") + c.remote);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Interface, c.interface);
    // A missing gateway is compared as an empty string, so a directly attached route fails here if
    // it reports one.
    EXPECT_EQ(got->Gateway ? got->Gateway->IPString() : "", c.gateway ? c.gateway : "");
    EXPECT_EQ(got->PreferredSource.IPString(), c.source);
    EXPECT_EQ(selector.PreferredSourceIPForDestination(remote)->IPString(), c.source);
  }
}

TEST(SourceIPSelectorNetnsTest, TheKernelsRoutesInAFreshNamespace) {
  auto ran = zerla::netlink::testing::RunInFreshNetns([] {
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "d0", "type", "veth", "peer", "name", "d1"},
             {"ip", "link", "set", "d0", "up"},
             {"ip", "link", "set", "d1", "up"},
             {"ip", "addr", "add", "10.7.0.2/24", "dev", "d0"},
             {"ip", "addr", "add", "10.7.0.3/24", "dev", "d0"},
             {"ip", "route", "add", "default", "via", "10.7.0.1"},
             {"ip", "route", "add", "172.16.0.0/16", "via", "10.7.0.1", "src", "10.7.0.3"},
         }) {
      auto out = base::testing::RunCommand(argv);
      ASSERT_TRUE(out.has_value()) << out.error().Message();
    }
    auto selector = defaultSourceIPSelectorFn();
    ASSERT_TRUE(selector.has_value()) << selector.error().Message();
    // `Route` is not part of the interface; the cast holds because the factory builds this very
    // class.
    auto& routes = static_cast<routeSourceIPSelector&>(**selector);
    auto far = routes.Route(*base::Endpoint::FromIP("192.0.2.1", 1));
    ASSERT_TRUE(far.has_value()) << far.error().Message();
    EXPECT_EQ(far->Gateway->IPString(), "10.7.0.1");
    EXPECT_EQ(far->PreferredSource.IPString(), "10.7.0.2");
    auto sourced = routes.Route(*base::Endpoint::FromIP("172.16.4.4", 1));
    ASSERT_TRUE(sourced.has_value()) << sourced.error().Message();
    EXPECT_EQ(sourced->PreferredSource.IPString(), "10.7.0.3");
    EXPECT_FALSE(routes.Route(*base::Endpoint::FromIP("2001:db8::1", 1)).has_value())
        << "no IPv6 route was made";
  });
  ASSERT_TRUE(ran.has_value()) << ran.error().Message();
}

}  // namespace
}  // namespace p2p::quicreuse
