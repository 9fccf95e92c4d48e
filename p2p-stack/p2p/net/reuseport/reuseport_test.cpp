/*
 * Exercises the environment switch, the retry decision and the choice of source port over
 * loopback. Most cases open a Transport listener, dial a Target and compare the source port the
 * Target saw with the listener's port: equal means the port was reused, different and non-zero
 * means the dial succeeded from a system-chosen port. DialVia pairs each dial with one accept, so
 * connections and reported ports stay in step.
 */
#include "p2p-stack/p2p/net/reuseport/reuseport.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "p2p-stack/core/network/net_addr.h"
#include "p2p-stack/log/log.h"
#include "p2p-stack/log/testing/log_capture.h"

namespace p2p::reuseport {
namespace {

using namespace std::chrono_literals;

multiaddr::Multiaddr Must(std::string_view text) {
  auto addr = multiaddr::Multiaddr::Parse(text);
  EXPECT_TRUE(addr.has_value()) << text;
  return addr.value_or(multiaddr::Multiaddr());
}

// A plain listener that reports the source port of whoever connects.
struct Target {
  explicit Target(const char* ip = "127.0.0.1")
      : listener(*net::ListenTcp(*base::Endpoint::FromIP(ip, 0))) {}
  [[nodiscard]] multiaddr::Multiaddr Addr() const {
    const base::Endpoint& e = listener->LocalEndpoint();
    return Must(fmt::format("/{}/{}/tcp/{}", e.Family() == AF_INET ? "ip4" : "ip6", e.IPString(),
                            e.Port()));
  }
  // The source port of the next connection.
  [[nodiscard]] uint16_t PeerPort() const {
    // Accepts in order of arrival: a dial whose port is not read here would be reported in place
    // of the next one.
    auto conn = listener->Accept();
    EXPECT_TRUE(conn.has_value());
    if (!conn) return 0;
    return net::ParseHostPort((*conn)->RemoteAddr().Address)->Port();
  }
  std::shared_ptr<net::TcpListener> listener;
};

uint16_t PortOf(const net::RawListener& l) { return net::ParseHostPort(l.Addr().Address)->Port(); }

// Dials `target` through `t`: the connection and the source port the target saw (0 on failure).
std::pair<std::shared_ptr<net::RawConn>, uint16_t> DialVia(Transport& t, const Target& target) {
  auto conn = t.Dial(target.Addr());
  EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().Message());
  // Returns before PeerPort, which would wait for a connection that never comes.
  if (!conn) return {nullptr, 0};
  return {*conn, target.PeerPort()};
}

// A transport with one registered listener on 127.0.0.1, and a target to dial.
struct LoopbackSource {
  // Members are initialised in declaration order, so `t` must stay before `listener`, and
  // `listener` before `port`, which is read from it.
  LoopbackSource() : listener(*t.Listen(Must("/ip4/127.0.0.1/tcp/0"))), port(PortOf(*listener)) {}
  Transport t;
  std::shared_ptr<net::RawListener> listener;
  uint16_t port;
  Target target;
};

TEST(ReuseportTest, SwitchReadsTheEnvironmentOnceInEachProcess) {
  // The "threadsafe" style starts the test binary afresh for each death test, so the child has not
  // yet initialised the switch's static when it asks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* value;
    // "no" and "off" are not among the recognised words and leave the switch on.
    bool on;
  } cases[] = {{"FALSE", false}, {"False", false}, {"f", false}, {"0", false},
               {"no", true},     {"off", true},    {"1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv("LIBP2P_TCP_REUSEPORT", c.value, 1);
    // A child process of its own per case: the switch is read once per process.
    const std::string expected_log =
        c.on ? std::string("^$")
             : fmt::format("REUSEPORT disabled \\(LIBP2P_TCP_REUSEPORT={}\\)",
                           std::string(c.value) == "FALSE" || std::string(c.value) == "False"
                               ? "false"
                               : c.value);
    // The child's exit code carries the answer, 1 for on and 0 for off. When on, "^$" demands that
    // nothing was logged; when off, the value appears in lower case, so "FALSE" is logged as
    // "false".
    EXPECT_EXIT(
        {
          log::SetLevel("reuseport-transport", log::Level::kInfo);
          std::exit(ReuseportIsAvailable() ? 1 : 0);
        },
        ::testing::ExitedWithCode(c.on ? 1 : 0), expected_log);
  }
  ::unsetenv("LIBP2P_TCP_REUSEPORT");
}

// The same ECONNREFUSED gives opposite answers: final when bare, retried when wrapped, because the
// wrapped error has a cause and its number is ignored.
TEST(ReuseportTest, RetryDecisionReadsOnlyTheBareErrorNumber) {
  const struct {
    const char* name;
    base::Error err;
    bool retry;
  } cases[] = {
      {"address in use", base::Errno(EADDRINUSE), true},
      {"address not available", base::Errno(EADDRNOTAVAIL), true},
      {"refused", base::Errno(ECONNREFUSED), false},
      {"timed out", base::Errno(ETIMEDOUT), false},
      {"context deadline", base::kDeadlineExceeded, false},
      {"other errno", base::Errno(ENETUNREACH), true},
      {"wrapped refusal", base::Wrap(base::Errno(ECONNREFUSED), "dial"), true},
      {"plain error", base::Error("something else"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reuseErrShouldRetry(c.err), c.retry);
  }
}

TEST(ReuseportTest, OnlyIpTcpAddresses) {
  Transport t;
  // The first has an IP but is not TCP, the second is TCP but has a name in place of an IP.
  for (const char* addr : {"/ip4/127.0.0.1/udp/1", "/dns4/localhost/tcp/1"}) {
    SCOPED_TRACE(addr);
    EXPECT_FALSE(t.Listen(Must(addr)).has_value());
    EXPECT_FALSE(t.Dial(Must(addr)).has_value());
  }
  EXPECT_EQ(t.Listen(Must("/ip4/127.0.0.1/udp/1")).error().Message(),
            "can only dial TCP over IPv4 or IPv6");
}

TEST(ReuseportTest, DialsLeaveFromTheUnspecifiedListenerOfTheirFamilyOnly) {
  Transport t;
  auto listener = t.Listen(Must("/ip4/0.0.0.0/tcp/0"));
  ASSERT_TRUE(listener.has_value()) << listener.error();
  const uint16_t port = PortOf(**listener);

  Target v4;
  EXPECT_EQ(DialVia(t, v4).second, port);
  // The IPv6 set of `t` is empty, so this dial is a plain one even though a wildcard IPv4 listener
  // is registered.
  Target v6("::1");
  const uint16_t v6_port = DialVia(t, v6).second;
  EXPECT_NE(v6_port, 0);
  EXPECT_NE(v6_port, port);
  (void)(*listener)->Close();
}

TEST(ReuseportTest, TakenFourTupleIsRetriedFromASystemPort) {
  LoopbackSource s;
  auto [first, first_port] = DialVia(s.t, s.target);
  EXPECT_EQ(first_port, s.port);

  log::testing::LogCapture logs;
  // Asks for the same source and destination again, which the system refuses, so reuseDial logs
  // and dials without a local address.
  auto [second, second_port] = DialVia(s.t, s.target);
  EXPECT_NE(second_port, 0);
  EXPECT_NE(second_port, s.port);
  EXPECT_TRUE(logs.Contains("failed to reuse port, will try again with a random port: "));

  // An ended context is not tried again.
  logs.Clear();
  // The tuple is still taken, but the context is already done, which alone rules out the second
  // attempt.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto ended = s.t.DialContext(ctx, s.target.Addr());
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(ended.error().Is(base::kCanceled));
  EXPECT_FALSE(logs.Contains("failed to reuse port"));
}

TEST(ReuseportTest, ClosedOrUnreusableListenersAreNoDialSource) {
  LoopbackSource s;
  EXPECT_EQ(DialVia(s.t, s.target).second, s.port);
  ASSERT_TRUE(s.listener->Close().has_value());
  // Close emptied the loopback list, so no listener fits and the system picks the port.
  const uint16_t after_close = DialVia(s.t, s.target).second;
  EXPECT_NE(after_close, 0);
  EXPECT_NE(after_close, s.port);

  Transport failing;
  // The failing control makes the reuse listen fail, so Listen returns a plain listener that was
  // never registered.
  failing.SetListenControl(
      [](int) -> base::Result<void> { return std::unexpected(base::Errno(EPERM)); });
  auto plain = failing.Listen(Must("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(plain.has_value()) << plain.error();
  const uint16_t plain_port = PortOf(**plain);
  const uint16_t from_failing = DialVia(failing, s.target).second;
  EXPECT_NE(from_failing, 0);
  EXPECT_NE(from_failing, plain_port);
  // It still listens.
  Transport other;
  // Dials through a Transport without listeners, so nothing but the plain listener's own state
  // decides whether the connection succeeds.
  ASSERT_TRUE(other.Dial(Must(fmt::format("/ip4/127.0.0.1/tcp/{}", plain_port))).has_value());
  EXPECT_TRUE((*plain)->Accept().has_value());
}

}  // namespace
}  // namespace p2p::reuseport
