/*
 * Tests gateway discovery and port mapping without a real gateway. Most tests walk a table of
 * cases, with SCOPED_TRACE or a streamed message naming the one that failed, and replace the
 * network by lambdas, the FixedNAT stub or literal strings. The last test alone opens a socket: a
 * loopback listener that never answers, used to show that an HTTP exchange ends by deadline and by
 * cancellation.
 */
#include "p2p-stack/p2p/net/nat/internal/nat/nat.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/task.h"
#include "base/unique_fd.h"
#include "p2p-stack/p2p/net/nat/internal/nat/discover.h"
#include "p2p-stack/p2p/net/nat/internal/nat/http_client.h"
#include "p2p-stack/p2p/net/nat/internal/nat/interfaces.h"
#include "p2p-stack/p2p/net/nat/internal/nat/ssdp.h"

namespace p2p::internal::nat {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Dereferences unchecked, so pass valid IP literals only.
base::Endpoint IP(const char* text) { return *base::Endpoint::FromIP(text, 0); }

TEST(GatewayErrorsTest, NoNATFoundListsAndUnwrapsToTheErrors) {
  const base::Error a("first"), b("second");
  const base::Error err = ErrNoNATFound{{a, b}}.ToError();
  EXPECT_EQ(err.Message(), "no NAT found: [first; second]");
  EXPECT_TRUE(err.Is(a));
  EXPECT_TRUE(err.Is(b));
  // As<> recovers the struct itself, so a caller can reach the separate errors and not just the
  // joined text.
  ASSERT_NE(err.As<ErrNoNATFound>(), nullptr);
  EXPECT_EQ(err.As<ErrNoNATFound>()->Errs.size(), 2u);
  // With no errors met the brackets stay, empty.
  EXPECT_EQ(ErrNoNATFound{}.ToError().Message(), "no NAT found: []");

  EXPECT_TRUE(CheckProtocol("udp").has_value());
  // The comparison is case-sensitive: callers must pass lower case.
  EXPECT_EQ(CheckProtocol("UDP").error().Message(), "invalid protocol: UDP");
  EXPECT_EQ(CheckProtocol("sctp").error().Message(), "invalid protocol: sctp");
}

TEST(ExternalPortTest, PreviousPortFirstThenThreeRandomOnes) {
  // The fixed seed makes the drawn ports the same on each run. The generator is shared by the
  // cases, so adding or reordering cases changes the ports later ones see.
  base::SeededRandom random(1);
  struct Case {
    const char* name;
    std::optional<uint16_t> previous;
    std::vector<bool> answers;  // per try: the gateway maps it (true) or refuses
    size_t tries;
    bool ok;
  };
  // With a previous port the most tries is 1 + 3 = 4, as in the last case. 4242 lies below the
  // random range, so it cannot be mistaken for a drawn port.
  const Case cases[] = {
      {"fresh port, first random one taken", std::nullopt, {true}, 1, true},
      {"previous port taken again", 4242, {true}, 1, true},
      {"previous refused, second random taken", 4242, {false, false, true}, 3, true},
      {"all refused", 4242, {false, false, false, false}, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PortTable ports;
    if (c.previous) ports[{"udp", 7000}] = *c.previous;
    std::vector<uint16_t> asked;
    auto got = MapExternalPort(
        ports, "udp", 7000, random, [&](uint16_t external) -> base::Result<uint16_t> {
          // The size before push_back is the index of the current try. Tries beyond the listed
          // answers are refused, so an unexpected extra try shows up in the count and cannot
          // succeed.
          const bool take = asked.size() < c.answers.size() && c.answers[asked.size()];
          asked.push_back(external);
          // The port in the text lets the check below tell which try's error was returned.
          if (!take) return std::unexpected(base::Error(fmt::format("refused {}", external)));
          return external;
        });
    ASSERT_EQ(asked.size(), c.tries);
    if (c.previous) {
      EXPECT_EQ(asked.front(), *c.previous);
    }
    // Skips the remembered port, which need not lie in the random range.
    for (size_t i = c.previous ? 1 : 0; i < asked.size(); ++i) {
      EXPECT_GE(asked[i], 10000);
      EXPECT_LE(asked[i], 65534);
    }
    if (!c.ok) {
      ASSERT_FALSE(got.has_value());
      // The error is that of the last random try, not that of the remembered port refused first.
      EXPECT_EQ(got.error().Message(), fmt::format("refused {}", asked.back()));
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, asked.back());
    // Holds for both ways to succeed: a random port was just recorded, and a remembered one was
    // already in the table. The inner parentheses keep the macro from splitting its argument at
    // the comma in the braces.
    EXPECT_EQ((ports[{"udp", 7000}]), asked.back());
  }
}

// A gateway stub for the choice tests: Type() returns the given name, which identifies the chosen
// object, and an empty device makes GetDeviceAddress fail.
class FixedNAT final : public NAT {
 public:
  FixedNAT(std::string name, std::optional<base::Endpoint> device)
      : name_(std::move(name)), device_(device) {}
  base::Result<uint16_t> AddPortMapping(const base::Context&, std::string_view, uint16_t,
                                        std::string_view, base::Duration) override {
    return 0;
  }
  base::Result<void> DeletePortMapping(const base::Context&, std::string_view, uint16_t) override {
    return {};
  }
  base::Result<base::Endpoint> GetDeviceAddress() override {
    if (!device_) return std::unexpected(base::Error("no device address"));
    return *device_;
  }
  base::Result<base::Endpoint> GetExternalAddress() override { return *device_; }
  base::Result<base::Endpoint> GetInternalAddress() override { return *device_; }
  std::string Type() const override { return name_; }

 private:
  std::string name_;
  std::optional<base::Endpoint> device_;
};

TEST(ChooseGatewayTest, TheLastAtTheDefaultGatewayElseTheLast) {
  const base::Endpoint gw = IP("10.0.0.1");
  auto at = [&](const char* n) { return std::make_shared<FixedNAT>(n, gw); };
  auto elsewhere = [&](const char* n) { return std::make_shared<FixedNAT>(n, IP("10.0.0.9")); };
  auto failing = [&](const char* n) { return std::make_shared<FixedNAT>(n, std::nullopt); };
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<NAT>> nats;
    std::optional<base::Endpoint> gateway;
    const char* want;
  };
  // In the third case the failing gateway comes last, yet \"b\" wins because its address matches.
  // In the fourth nothing matches, so the last is taken even though its address cannot be read.
  const Case cases[] = {
      {"both at the default gateway: the later", {at("a"), at("b")}, gw, "b"},
      {"only the first at it", {at("a"), elsewhere("b")}, gw, "a"},
      {"only the second at it", {elsewhere("a"), at("b"), failing("c")}, gw, "b"},
      {"none at it: the last", {elsewhere("a"), failing("b")}, gw, "b"},
      {"default gateway unknown: the last", {at("a"), elsewhere("b")}, std::nullopt, "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChooseGateway(c.nats, c.gateway)->Type(), c.want);
  }
}

TEST(LocationCheckTest, OnlyLANDevicesOnADirectlyConnectedNetwork) {
  const std::vector<InterfaceAddr> addrs = {{.ip = IP("127.0.0.1"), .prefix_len = 8},
                                            {.ip = IP("192.168.1.10"), .prefix_len = 24},
                                            {.ip = IP("10.9.9.9"), .prefix_len = 32},
                                            {.ip = IP("fd00::10"), .prefix_len = 64}};
  struct Case {
    const char* location;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"http://192.168.1.1:5000/rootDesc.xml", nullptr},
      {"http://[fd00::1]:80/d.xml", nullptr},
      {"http://127.0.0.1:5000/rootDesc.xml", "not a LAN device address"},
      {"http://192.168.1.10:5000/rootDesc.xml", "an address of this machine"},
      {"http://router.lan:5000/rootDesc.xml", "host is not an IP address"},
      {"https://192.168.1.1/rootDesc.xml", "not http://"},
      {"http://192.168.2.1/rootDesc.xml", "not on a directly connected network"},
      {"http://10.9.9.8/", "not on a directly connected network"},
      {"http://239.255.255.250:1900/", "not a LAN device address"},
      {"http://0.0.0.0:1900/", "not a LAN device address"},
      {"http://[::1]:1900/", "not a LAN device address"},
      {"http://192.168.1.1:5000/a b", "control character or space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    auto url = CheckLocation(c.location, addrs);
    if (c.error == nullptr) {
      ASSERT_TRUE(url.has_value()) << url.error().Message();
      continue;
    }
    ASSERT_FALSE(url.has_value());
    EXPECT_THAT(url.error().Message(), HasSubstr(c.error));
  }
}

TEST(SSDPAnswerTest, HeadersInAnyCaseAndALocationRequired) {
  struct Case {
    const char* name;
    const char* in;
    std::optional<std::pair<std::string, std::string>> want;  // location, st
  };
  // A missing ST still gives an answer, with an empty type, while an empty LOCATION counts as
  // none. Names must match whole: LOCATIONS is not LOCATION. The second case expects the tab
  // before the value and the space after it to be trimmed.
  const Case cases[] = {
      {"usual answer",
       "HTTP/1.1 200 OK\r\nST: urn:x\r\nLOCATION: http://10.0.0.1:5000/d.xml\r\n\r\n",
       std::pair{"http://10.0.0.1:5000/d.xml", "urn:x"}},
      {"any case, blanks around values, bare line feeds",
       "HTTP/1.1 200 OK\nLocation:\thttp://10.0.0.1/d.xml \nst:urn:y\n",
       std::pair{"http://10.0.0.1/d.xml", "urn:y"}},
      {"no type", "HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.1/d.xml\r\n",
       std::pair{"http://10.0.0.1/d.xml", ""}},
      {"no location", "HTTP/1.1 200 OK\r\nST: urn:x\r\nLOCATION:\r\n", std::nullopt},
      {"a name that only begins like one", "HTTP/1.1 200 OK\r\nLOCATIONS: http://10.0.0.1/\r\n",
       std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ParseSSDPAnswer(c.in);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    // Both are empty here, since the line above compared them; c.want must not be dereferenced.
    if (!got) continue;
    EXPECT_EQ(got->location, c.want->first);
    EXPECT_EQ(got->st, c.want->second);
  }
}

TEST(HTTPURLTest, ReferencesResolveAgainstTheDescription) {
  auto base = ParseHTTPURL("http://192.168.1.1:5000/desc/root.xml?x=1");
  ASSERT_TRUE(base.has_value());
  // The target keeps the query, since it is what the request asks for.
  EXPECT_EQ(base->target, "/desc/root.xml?x=1");
  EXPECT_EQ(base->endpoint.Port(), 5000);
  struct Case {
    const char* ref;
    const char* want;  // host header and target
  };
  // A relative \"ctl\" replaces everything after the last slash of the path, query included:
  // /desc/root.xml?x=1 becomes /desc/ctl. An absolute URL brings its own host, so the base's port
  // 5000 is not carried over.
  const Case cases[] = {
      {"/ctl/IPConn", "192.168.1.1:5000/ctl/IPConn"},
      {"ctl", "192.168.1.1:5000/desc/ctl"},
      {"http://192.168.1.2/ctl", "192.168.1.2/ctl"},
  };
  for (const Case& c : cases) {
    auto got = ResolveURL(*base, c.ref);
    ASSERT_TRUE(got.has_value()) << c.ref;
    EXPECT_EQ(got->host_header + got->target, c.want);
  }
  EXPECT_FALSE(ResolveURL(*base, "ftp://192.168.1.1/x").has_value());
  // Without a port in the URL the HTTP default applies, for a bracketed IPv6 host too.
  EXPECT_EQ(ParseHTTPURL("http://[fd00::1]/").value().endpoint.Port(), 80);
}

// A device that takes the connection and never answers holds the exchange only until its
// deadline, or until its context is cancelled (a node closing during discovery).
TEST(HTTPClientTest, ASilentDeviceEndsTheExchangeAtTheDeadlineOrOnCancel) {
  base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  sockaddr_in addr{};
  // sin_port stays 0, so the kernel picks a free port and parallel test runs do not collide.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);  // the kernel completes the handshake; nobody reads
  socklen_t len = sizeof(addr);
  // Reads back the port the kernel chose, which the URL below needs.
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // ParseHTTPURL accepts loopback; refusing it is the job of CheckLocation, which this test does
  // not go through.
  auto url = ParseHTTPURL(fmt::format("http://127.0.0.1:{}/d.xml", ntohs(addr.sin_port)));
  ASSERT_TRUE(url.has_value());

  // The background context is never cancelled, so only the 200 ms deadline can end this exchange.
  auto got = HTTPGet(base::Background(), *url, kMaxDescriptionBody,
                     base::RealClock().Now() + base::milliseconds(200));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(base::kDeadlineExceeded)) << got.error().Message();

  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Task exchange([&](const base::Context&) {
    // Overwrites the earlier deadline error, so the kCanceled checked at the end can only come
    // from this exchange.
    got = HTTPGet(ctx, *url, kMaxDescriptionBody, base::RealClock().Now() + base::seconds(10));
  });
  // May run before or after the task has entered HTTPGet; the result must be kCanceled either way.
  cancel();
  // 3 s is well under the exchange's 10 s deadline, so finishing in time shows that the
  // cancellation ended it.
  ASSERT_TRUE(exchange.WaitFor(base::seconds(3))) << "the exchange sat out its deadline";
  // The task writes got, so it must be joined before got is read here.
  exchange.Join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(base::kCanceled)) << got.error().Message();
}

}  // namespace
}  // namespace p2p::internal::nat
