/*
 * Exercises NetnsFixture against the real kernel: it builds small networks, sends UDP through
 * them, and checks which namespaces exist afterwards. SendDatagram does the traffic check by
 * entering one namespace to bind and another to send, then receiving on the test's own thread. The
 * source address it returns shows which side the packet came from. The tests run the ip tool and
 * need the rights to create namespaces.
 */
#include "base/testing/netns.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/endpoint.h"
#include "base/testing/command.h"
#include "base/unique_fd.h"

namespace base::testing {
namespace {

bool NamespaceExists(const std::string& name) {
  return std::filesystem::exists("/run/netns/" + name);
}

// Binds a UDP socket on `to_ip` inside `to_ns`, sends one datagram from inside `from_ns`, and
// returns the source address the receiver saw, or an empty string when nothing arrived.
std::string SendDatagram(NetnsFixture& net, const std::string& from_ns, const std::string& to_ns,
                         const std::string& to_ip) {
  const base::Endpoint to = *base::Endpoint::FromIP(to_ip, 4242);
  // Declared outside the lambda because the socket outlives the thread that makes it and is read
  // further down.
  UniqueFd receiver;
  int bind_error = 0;
  // Binding finishes before the sender starts, as Run returns only after its function has, so the
  // datagram finds a bound socket.
  EXPECT_TRUE(net.Run(to_ns,
                      [&] {
                        receiver.reset(::socket(to.Family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
                        if (::bind(receiver.get(), to.SockAddr(), to.SockLen()) != 0) {
                          bind_error =
                              errno;  // errno is per thread: keep it before the thread ends
                          receiver.reset();
                        }
                      })
                  .has_value());
  if (!receiver) {
    ADD_FAILURE() << "bind " << to_ip << " in " << to_ns << ": " << std::strerror(bind_error);
    return "";
  }
  EXPECT_TRUE(net.Run(from_ns,
                      [&] {
                        // Not bound, so the kernel picks the source address from the route to the
                        // receiver; that is the address the caller checks.
                        UniqueFd sender(::socket(to.Family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
                        const ssize_t sent =
                            ::sendto(sender.get(), "hello", 5, 0, to.SockAddr(), to.SockLen());
                        EXPECT_EQ(sent, 5) << std::strerror(errno);
                      })
                  .has_value());

  pollfd pfd{.fd = receiver.get(), .events = POLLIN, .revents = 0};
  // An empty answer cannot equal the address a test expects, so a datagram lost here fails the
  // caller's comparison.
  if (::poll(&pfd, 1, /*watchdog ms=*/5'000) != 1) return "";
  char buf[16];
  base::SockAddrBuffer from;
  socklen_t from_len = from.Capacity();
  const ssize_t n = ::recvfrom(receiver.get(), buf, sizeof buf, 0, from.Addr(), &from_len);
  // A failed read counts as empty text, so a negative length never becomes a huge size.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "hello");
  return from.ToEndpoint(from_len).value_or(base::Endpoint()).IPString();
}

TEST(NetnsTest, VethPairCarriesUdpBetweenNamespacesAndIsRemoved) {
  // Kept outside the inner block so that the names can still be checked once the fixture is
  // destroyed.
  std::string a, b;
  {
    NetnsFixture net;
    auto made_a = net.AddNamespace("left");
    auto made_b = net.AddNamespace("right");
    ASSERT_TRUE(made_a.has_value()) << made_a.error();
    ASSERT_TRUE(made_b.has_value()) << made_b.error();
    a = *made_a;
    b = *made_b;
    EXPECT_THAT(a, ::testing::StartsWith("zt-" + std::to_string(::getpid()) + "-"));
    EXPECT_TRUE(NamespaceExists(a));

    ASSERT_TRUE(net.AddVeth(a, "va", b, "vb").has_value());
    for (const auto& [ns, link, cidr] :
         {std::tuple{a, "va", "192.0.2.1/24"}, std::tuple{b, "vb", "192.0.2.2/24"},
          std::tuple{a, "va", "2001:db8::1/64"}, std::tuple{b, "vb", "2001:db8::2/64"}}) {
      auto added = net.AddAddress(ns, link, cidr);
      ASSERT_TRUE(added.has_value()) << added.error();
    }
    ASSERT_TRUE(net.LinkUp(a, "va").has_value());
    ASSERT_TRUE(net.LinkUp(b, "vb").has_value());

    auto shown = net.Exec(a, {"ip", "-o", "addr", "show", "dev", "va"});
    ASSERT_TRUE(shown.has_value()) << shown.error();
    EXPECT_THAT(*shown, ::testing::HasSubstr("192.0.2.1/24"));

    EXPECT_EQ(SendDatagram(net, a, b, "192.0.2.2"), "192.0.2.1");
    EXPECT_EQ(SendDatagram(net, b, a, "2001:db8::1"), "2001:db8::2");
  }
  EXPECT_FALSE(NamespaceExists(a));
  EXPECT_FALSE(NamespaceExists(b));
}

TEST(NetnsTest, BridgeJoinsThreeNamespaces) {
  NetnsFixture net;
  auto hub = net.AddNamespace("hub");
  auto h1 = net.AddNamespace("h1");
  auto h2 = net.AddNamespace("h2");
  for (const auto* made : {&hub, &h1, &h2}) ASSERT_TRUE(made->has_value()) << made->error();
  ASSERT_TRUE(net.AddBridge(*hub, "br0").has_value());
  ASSERT_TRUE(net.LinkUp(*hub, "br0").has_value());
  // The hub's ends are named p1 and p2 because they share a namespace; both hosts can use eth0 as
  // each has its own.
  int port = 0;
  for (const auto& [host, ip] :
       {std::pair{*h1, "198.51.100.1/24"}, std::pair{*h2, "198.51.100.2/24"}}) {
    const std::string hub_end = "p" + std::to_string(++port);
    ASSERT_TRUE(net.AddVeth(*hub, hub_end, host, "eth0").has_value());
    ASSERT_TRUE(net.SetMaster(*hub, hub_end, "br0").has_value());
    ASSERT_TRUE(net.LinkUp(*hub, hub_end).has_value());
    ASSERT_TRUE(net.AddAddress(host, "eth0", ip).has_value());
    ASSERT_TRUE(net.LinkUp(host, "eth0").has_value());
  }
  // Neither host has a direct link to the other, so the datagram can only arrive through br0.
  EXPECT_EQ(SendDatagram(net, *h1, *h2, "198.51.100.2"), "198.51.100.1");
}

TEST(NetnsTest, SweepRemovesOnlyNamespacesOfExitedProcesses) {
  // A PID that certainly belonged to a process that is gone: a child that has been reaped.
  const pid_t child = ::fork();
  // _exit skips the exit handlers and buffered output the child copied from the test process.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // An unreaped child still answers kill(pid, 0) as existing, so the sweep would keep its
  // namespace.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string stale = "zt-" + std::to_string(child) + "-1-stale";
  ASSERT_TRUE(RunCommand({"ip", "netns", "add", stale}).has_value());

  NetnsFixture mine;
  auto live = mine.AddNamespace("live");
  ASSERT_TRUE(live.has_value()) << live.error();
  NetnsFixture later;  // sweeps on construction
  EXPECT_FALSE(NamespaceExists(stale));
  // The live one carries this process's own PID, which the sweep skips.
  EXPECT_TRUE(NamespaceExists(*live));
}

TEST(NetnsTest, RejectsLabelsThatAreNotPlainNames) {
  NetnsFixture net;
  // The label is checked before ip runs, so no namespace is left to delete.
  for (std::string_view label : {"", "a/b", "UPPER", "with space", "../x"}) {
    auto got = net.AddNamespace(label);
    ASSERT_FALSE(got.has_value()) << label;
    EXPECT_THAT(got.error().Message(), ::testing::HasSubstr("bad namespace label"));
  }
}

}  // namespace
}  // namespace base::testing
