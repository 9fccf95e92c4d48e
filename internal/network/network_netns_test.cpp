/*
 * Runs the WAN lookup, the IPv4 address lookup, the port search and the traffic recorder against
 * real kernel state inside throwaway network namespaces. Each test builds its links with the `ip`
 * tool or the fixture, then calls the code under test through NetnsFixture::Run, because sockets
 * and netlink answers depend on the namespace of the calling thread. The recorder tests push UDP
 * datagrams of known size over a link and compare the samples with the bytes sent.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/netns.h"
#include "base/unique_fd.h"
#include "internal/network/address.h"
#include "internal/network/port.h"
#include "internal/network/traffic_recorder.h"
#include "internal/network/wan.h"

namespace zerla::network {
namespace {

using base::testing::NetnsFixture;

// Runs `ip` with `args` in `ns`, failing the test on error.
void Ip(NetnsFixture& netns, const std::string& ns, std::vector<std::string> args) {
  // `args` is a by-value copy, so the caller's route tables keep their contents.
  args.insert(args.begin(), "ip");
  auto out = netns.Exec(ns, args);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
}

// An Ethernet-like link: one end of a veth pair whose other end stays in the same namespace.
void AddEthernet(NetnsFixture& netns, const std::string& ns, const std::string& name,
                 const std::string& cidr) {
  Ip(netns, ns, {"link", "add", name, "type", "veth", "peer", "name", name + "-p"});
  // A veth end has carrier only while its peer is up too, so both ends are raised.
  Ip(netns, ns, {"link", "set", name + "-p", "up"});
  Ip(netns, ns, {"link", "set", name, "up"});
  if (!cidr.empty()) Ip(netns, ns, {"address", "add", cidr, "dev", name});
}

// Returns the interface name, or a text describing the failure, so that one string comparison in
// the caller covers the result and any error. "<not run>" remains if the callback was never
// executed.
std::string WanIn(NetnsFixture& netns, const std::string& ns) {
  std::string wan = "<not run>";
  auto ran = netns.Run(ns, [&] {
    auto got = GetHighestPriorityWAN();
    wan = got ? *got : "error: " + got.error().Message();
  });
  EXPECT_TRUE(ran.has_value()) << ran.error().Message();
  return wan;
}

TEST(NetworkNetnsTest, HighestPriorityWANIsTheSmallestMetricFirstListed) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> routes;
    const char* want;
  };
  // The equal-metric case uses "append" because "add" is refused when a route with the same
  // destination and metric exists; append places the new route behind it, so wb stays first. Where
  // no metric is given for wb in table 10000, it would beat wa's 20 if that table were considered.
  const Case cases[] = {
      {"smaller metric wins whatever the order",
       {{"route", "add", "default", "via", "192.0.2.254", "dev", "wa", "metric", "20"},
        {"route", "add", "default", "via", "198.51.100.254", "dev", "wb", "metric", "10"}},
       "wb"},
      {"first of equal metrics",
       {{"route", "append", "default", "via", "198.51.100.254", "dev", "wb", "metric", "10"},
        {"route", "append", "default", "via", "192.0.2.254", "dev", "wa", "metric", "10"}},
       "wb"},
      {"gateway-less route on an Ethernet-like link is no candidate",
       {{"route", "add", "default", "dev", "wc", "metric", "1"}},
       ""},
      {"gateway-less route on a point-to-point link is",
       {{"route", "add", "default", "dev", "wc", "metric", "1"},
        {"route", "add", "default", "dev", "tun0", "metric", "5"}},
       "tun0"},
      {"other tables take no part",
       {{"route", "add", "default", "via", "192.0.2.254", "dev", "wa", "metric", "20"},
        {"route", "add", "default", "via", "198.51.100.254", "dev", "wb", "table", "10000"}},
       "wa"},
      {"no default route at all", {{"route", "add", "203.0.113.0/24", "dev", "wc"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps the routes of one case out of the next.
    NetnsFixture netns;
    auto ns = netns.AddNamespace("wan");
    ASSERT_TRUE(ns.has_value()) << ns.error().Message();
    AddEthernet(netns, *ns, "wa", "192.0.2.1/24");
    AddEthernet(netns, *ns, "wb", "198.51.100.1/24");
    AddEthernet(netns, *ns, "wc", "");
    Ip(netns, *ns, {"tuntap", "add", "dev", "tun0", "mode", "tun"});
    Ip(netns, *ns, {"link", "set", "tun0", "up"});
    // Routes come last: the kernel rejects a gateway that no connected subnet reaches, so the
    // links must be up and addressed first.
    for (const auto& route : c.routes) Ip(netns, *ns, route);
    EXPECT_EQ(WanIn(netns, *ns), c.want);
  }
}

TEST(NetworkNetnsTest, InterfaceIpv4Address) {
  NetnsFixture netns;
  auto ns = netns.AddNamespace("addr");
  ASSERT_TRUE(ns.has_value()) << ns.error().Message();
  AddEthernet(netns, *ns, "d4", "");
  // The IPv6 address is added before the IPv4 ones, so the lookup has to pass over it. "nodad"
  // skips duplicate address detection, which would leave the address tentative for a while.
  Ip(netns, *ns, {"address", "add", "2001:db8::1/64", "dev", "d4", "nodad"});
  Ip(netns, *ns, {"address", "add", "192.0.2.7/24", "dev", "d4"});
  Ip(netns, *ns, {"address", "add", "192.0.2.9/24", "dev", "d4"});
  AddEthernet(netns, *ns, "d6", "");
  Ip(netns, *ns, {"address", "add", "2001:db8:1::1/64", "dev", "d6", "nodad"});
  auto ran = netns.Run(*ns, [] {
    auto first = GetInterfaceIpv4Addr("d4");
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    EXPECT_EQ(*first, "192.0.2.7");
    auto v6_only = GetInterfaceIpv4Addr("d6");
    ASSERT_FALSE(v6_only.has_value());
    EXPECT_EQ(v6_only.error().Message(), "interface d6 don't have an ipv4 address");
    // A name without a link must surface as the errno ENODEV, distinct from a link that exists but
    // has no IPv4 address.
    auto missing = GetInterfaceIpv4Addr("nope0");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(base::IsErrno(missing.error(), ENODEV)) << missing.error().Message();
  });
  ASSERT_TRUE(ran.has_value()) << ran.error().Message();
}

// Binds a UDP socket to `port` on all addresses. The port stays taken only as long as the returned
// descriptor lives, so the caller must keep it in a variable.
base::UniqueFd BoundUdp(uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // With IPV6_V6ONLY off the one socket occupies the port for IPv4 as well as IPv6.
  int off = 0;
  ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  addr.sin6_addr = in6addr_any;
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

TEST(NetworkNetnsTest, RandomPortAvoidsTheListAndUdpBusyPorts) {
  NetnsFixture netns;
  auto ns = netns.AddNamespace("port");
  ASSERT_TRUE(ns.has_value()) << ns.error().Message();
  // Two ports to draw from make the avoid list decisive.
  auto set = netns.Exec(*ns, {"sysctl", "-w", "net.ipv4.ip_local_port_range=40000 40001"});
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  auto ran = netns.Run(*ns, [] {
    // Repeated because a single draw could give 40001 by luck even if the avoid list were ignored.
    for (int i = 0; i < 5; ++i) {
      auto port = VerifyRandomPort({"40000", "443"});
      ASSERT_TRUE(port.has_value()) << port.error().Message();
      EXPECT_EQ(*port, 40001);
    }
    // With both ports of the range on the list, every attempt is skipped and the retry limit ends
    // the search.
    auto none = VerifyRandomPort({"40001", "40000"});
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().Message(), "exceeded maximum retries to find a valid port");

    base::UniqueFd udp = BoundUdp(40001);  // a tunnel could not listen there
    // TCP and UDP ports are separate spaces, so the system can still hand out 40001 to the TCP
    // listener. Only the UDP check turns it down, and the list rules out 40000.
    auto busy = VerifyRandomPort({"40000"});
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().Message(), "exceeded maximum retries to find a valid port");
  });
  ASSERT_TRUE(ran.has_value()) << ran.error().Message();
}

// A UDP receiver and a sender towards it; Send() returns once the datagram has arrived, so the
// link counters hold it.
class UdpPath {
 public:
  // A socket belongs to the namespace it was created in, whichever thread uses it later. Creating
  // each one inside Run therefore lets Send() be called from outside the namespaces.
  UdpPath(NetnsFixture& netns, const std::string& from_ns, const std::string& to_ns,
          const std::string& to_ip)
      : to_ip_(to_ip) {
    auto made = netns.Run(to_ns, [&] {
      receiver_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_ANY);
      ASSERT_EQ(::bind(receiver_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      socklen_t len = sizeof addr;
      // The bind used port 0, so the port the kernel chose has to be read back before anything can
      // be sent to it.
      ASSERT_EQ(::getsockname(receiver_.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
      port_ = ntohs(addr.sin_port);
    });
    EXPECT_TRUE(made.has_value());
    made =
        netns.Run(from_ns, [&] { sender_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); });
    EXPECT_TRUE(made.has_value());
  }

  void Send(size_t bytes) {
    std::vector<char> data(bytes, 'x');
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    ASSERT_EQ(::inet_pton(AF_INET, to_ip_.c_str(), &to.sin_addr), 1);
    ASSERT_EQ(::sendto(sender_.get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to),
              static_cast<ssize_t>(data.size()));
    pollfd pfd{.fd = receiver_.get(), .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "datagram did not arrive";  // watchdog only
    // One spare byte makes an oversized datagram show as a wrong length; with an exact buffer recv
    // would cut it to the expected size.
    std::vector<char> buf(bytes + 1);
    ASSERT_EQ(::recv(receiver_.get(), buf.data(), buf.size(), 0), static_cast<ssize_t>(bytes));
  }

 private:
  std::string to_ip_;
  base::UniqueFd receiver_;
  base::UniqueFd sender_;
  uint16_t port_ = 0;
};

TEST(NetworkNetnsTest, RecorderOnLoopbackSamplesEveryTickAndKeepsTheNewest) {
  NetnsFixture netns;
  auto ns = netns.AddNamespace("lo");
  ASSERT_TRUE(ns.has_value()) << ns.error().Message();
  UdpPath path(netns, *ns, *ns, "127.0.0.1");
  Traffic series;
  TrafficRecorder recorder(series, "lo", KernelLinkCounters());
  auto tick = [&] {
    // The kernel source reads the links of the calling thread's namespace, so each tick has to run
    // inside `ns`.
    auto ran = netns.Run(*ns, [&] { EXPECT_EQ(recorder.Tick(), TrafficRecorder::Next::kTick); });
    ASSERT_TRUE(ran.has_value()) << ran.error().Message();
  };

  tick();  // baseline and the first sample in the same tick
  ASSERT_EQ(series.Size(), 1u);
  EXPECT_EQ(series.Snapshot().tx[0], 0);
  for (int second = 1; second <= 3; ++second) {
    path.Send(1000);
    tick();
    // The first tick left one sample and each second adds one, so there are second + 1 of them.
    ASSERT_EQ(series.Size(), static_cast<size_t>(second + 1));
    TrafficSamples got = series.Snapshot();
    // At least 1000 + 8 (UDP) + 20 (IPv4) = 1028 bytes are counted; the upper bound would expose a
    // datagram counted twice.
    EXPECT_GE(got.tx.back(), 1000);  // the payload plus its headers
    EXPECT_LT(got.tx.back(), 2000);
    EXPECT_EQ(got.rx.back(), got.tx.back());  // loopback receives what it sends
  }

  auto ran = netns.Run(*ns, [&] {
    // Four samples exist here, so i runs from 4 to 6000 and adds 5997, for 6001 appended in total.
    // That is one over the limit, so just the initial zero sample is dropped and the first
    // 1000-byte sample becomes the oldest.
    for (size_t i = series.Size(); i <= kMaxTrafficSamples; ++i) recorder.Tick();
  });
  ASSERT_TRUE(ran.has_value()) << ran.error().Message();
  TrafficSamples got = series.Snapshot();
  ASSERT_EQ(got.time.size(), kMaxTrafficSamples);
  EXPECT_GE(got.tx.front(), 1000) << "the oldest, idle sample should have been dropped";
}

TEST(NetworkNetnsTest, RecreatedDeviceRebaselinesWithoutANegativeSample) {
  NetnsFixture netns;
  auto a = netns.AddNamespace("rec-a");
  auto b = netns.AddNamespace("rec-b");
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Called twice with identical names and addresses. The sockets of `path` survive the re-creation
  // because the receiver is bound to all addresses and the sender to none.
  auto make_link = [&] {
    ASSERT_TRUE(netns.AddVeth(*a, "dp-tun0", *b, "peer0").has_value());
    ASSERT_TRUE(netns.AddAddress(*a, "dp-tun0", "192.0.2.1/24").has_value());
    ASSERT_TRUE(netns.AddAddress(*b, "peer0", "192.0.2.2/24").has_value());
    ASSERT_TRUE(netns.LinkUp(*a, "dp-tun0").has_value());
    ASSERT_TRUE(netns.LinkUp(*b, "peer0").has_value());
  };
  make_link();
  UdpPath path(netns, *a, *b, "192.0.2.2");
  path.Send(10);  // resolves the neighbour before anything is measured
  Traffic series;
  TrafficRecorder recorder(series, "dp-tun0", KernelLinkCounters());
  auto tick = [&] {
    auto ran = netns.Run(*a, [&] { recorder.Tick(); });
    ASSERT_TRUE(ran.has_value()) << ran.error().Message();
  };

  tick();
  // Twenty datagrams of at least 1028 bytes lift the baseline above 20000, far beyond what the
  // re-created link will have counted at its first tick.
  for (int i = 0; i < 20; ++i) path.Send(1000);
  tick();
  ASSERT_EQ(series.Size(), 2u);
  EXPECT_GE(series.Snapshot().tx.back(), 20000);

  // Deleting one end of a veth pair removes the other as well, so make_link can use both names
  // again.
  Ip(netns, *a, {"link", "del", "dp-tun0"});
  make_link();
  // The new link has no neighbour entry, so it is resolved again here, with few enough bytes to
  // stay below the old baseline.
  path.Send(10);
  tick();  // the new counters are below the baseline: no sample, a new baseline
  EXPECT_EQ(series.Size(), 2u);
  path.Send(1000);
  tick();
  TrafficSamples got = series.Snapshot();
  ASSERT_EQ(got.tx.size(), 3u);
  EXPECT_GE(got.tx.back(), 1000);
  // A difference against the old baseline would wrap, as the counters are unsigned, and give a
  // huge value; the upper bound rules that out.
  EXPECT_LT(got.tx.back(), 2000);
  for (size_t i = 0; i < got.tx.size(); ++i) {
    EXPECT_GE(got.tx[i], 0) << i;
    EXPECT_GE(got.rx[i], 0) << i;
  }
}

}  // namespace
}  // namespace zerla::network
