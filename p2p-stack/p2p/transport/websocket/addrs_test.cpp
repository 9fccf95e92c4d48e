/*
 * Checks the WebSocket address conversions in both directions, by tables of inputs and the text or
 * error that must come out. Must turns text into a multiaddress, the function under test runs on
 * it, and SCOPED_TRACE names the failing row. The first tests call the conversions directly; the
 * codec test reaches them through network::FromNetAddr and ToNetAddr, which relies on their
 * registration at program start. The last test covers network::DialArgs, which takes a plain TCP
 * or UDP address without /ws.
 */
#include "p2p-stack/p2p/transport/websocket/addrs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "p2p-stack/core/network/net_addr.h"

namespace p2p::websocket {
namespace {

using ::testing::HasSubstr;

// Uses EXPECT_TRUE because the ASSERT macros return void and cannot stand in a function with a
// result. After a bad parse the caller goes on with an empty multiaddress, and the failure is
// already recorded with the text.
multiaddr::Multiaddr Must(std::string_view text) {
  auto addr = multiaddr::Multiaddr::Parse(text);
  EXPECT_TRUE(addr.has_value()) << text;
  return addr.value_or(multiaddr::Multiaddr());
}

// A peer suffix to append to a case. As a const char* it needs a std::string on its left for +,
// which is why the tables that use it hold std::string inputs.
constexpr const char* kPeer = "/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";

// Secure addresses on dns, dns4 or dns6 hosts come back in canonical form, so /wss turns into
// /tls/sni/NAME/ws and a trailing /p2p part is lost. Addresses that gain no name must keep their
// text, /wss included.
TEST(WebsocketAddrsTest, ResolveAddsTheServerNameOfADnsHost) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"/dns4/example.com/tcp/443/wss", "/dns4/example.com/tcp/443/tls/sni/example.com/ws"},
      {std::string("/dns4/example.com/tcp/443/wss") + kPeer,
       "/dns4/example.com/tcp/443/tls/sni/example.com/ws"},
      {"/dns6/example.com/tcp/443/tls/ws", "/dns6/example.com/tcp/443/tls/sni/example.com/ws"},
      // A name already given wins; the form comes back canonical.
      {"/dns/example.com/tcp/443/tls/sni/example.org/ws",
       "/dns/example.com/tcp/443/tls/sni/example.org/ws"},
      {"/ip4/192.0.2.1/tcp/443/wss", "/ip4/192.0.2.1/tcp/443/wss"},
      {"/ip4/192.0.2.1/tcp/80/ws", "/ip4/192.0.2.1/tcp/80/ws"},
      {"/dns4/example.com/tcp/80/ws", "/dns4/example.com/tcp/80/ws"},
      // dnsaddr names no host to connect to, so no server name.
      {"/dnsaddr/example.com/tcp/443/wss", "/dnsaddr/example.com/tcp/443/wss"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = resolveServerName(Must(c.in));
    ASSERT_TRUE(got.has_value()) << got.error();
    // Comparing the whole text also catches an IP address whose /wss was turned into /tls/ws
    // although no name was added.
    EXPECT_EQ(got->String(), c.want);
  }
}

TEST(WebsocketAddrsTest, ParseAndDialURL) {
  struct Case {
    const char* in;
    const char* url;  // null: parseMultiaddr fails with `error`
    const char* error;
    bool dialable;
  };
  const Case cases[] = {
      {"/ip4/192.0.2.1/tcp/80/ws", "ws://192.0.2.1:80", nullptr, true},
      {"/ip6/2001:db8::1/tcp/8080/ws", "ws://[2001:db8::1]:8080", nullptr, true},
      {"/dns4/example.com/tcp/443/wss", "wss://example.com:443", nullptr, true},
      {"/dns/example.com/tcp/443/tls/ws", "wss://example.com:443", nullptr, true},
      {"/ip4/192.0.2.1/tcp/443/tls/sni/example.org/ws", "wss://192.0.2.1:443", nullptr, true},
      {"/ip4/192.0.2.1/tcp/443/tls/ws/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA",
       "wss://192.0.2.1:443", nullptr, false},
      {"/ip4/192.0.2.1/tcp/80", nullptr, "not a websocket multiaddr", false},
      {"/ip4/192.0.2.1/udp/80/ws", nullptr, "unsupported websocket network udp4", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(IsDialable(Must(c.in)), c.dialable);
    auto url = parseMultiaddr(Must(c.in));
    // Failing rows are matched on the whole message and stop here, since there is no URL to
    // compare or convert.
    if (c.url == nullptr) {
      ASSERT_FALSE(url.has_value());
      EXPECT_EQ(url.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(*url, c.url);
    // The network address must carry the same URL that parseMultiaddr gave, so both are held
    // against one expected text.
    auto net = ConvertWebsocketMultiaddrToNetAddr(Must(c.in));
    ASSERT_TRUE(net.has_value());
    EXPECT_EQ(net->Network, "websocket");
    EXPECT_EQ(net->Address, c.url);
  }
}

TEST(WebsocketAddrsTest, WssAndTrailingPartsComeBackCanonical) {
  struct Case {
    std::string in;
    const char* want;
    bool secure;
  };
  const Case cases[] = {
      {"/ip4/192.0.2.1/tcp/443/wss", "/ip4/192.0.2.1/tcp/443/tls/ws", true},
      {std::string("/ip4/192.0.2.1/tcp/443/wss") + kPeer, "/ip4/192.0.2.1/tcp/443/tls/ws", true},
      {std::string("/ip4/192.0.2.1/tcp/80/ws") + kPeer, "/ip4/192.0.2.1/tcp/80/ws", false},
      {"/ip4/192.0.2.1/tcp/443/tls/sni/example.org/ws",
       "/ip4/192.0.2.1/tcp/443/tls/sni/example.org/ws", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto parsed = parseWebsocketMultiaddr(Must(c.in));
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    // The flag must be true for /wss as well as for /tls/sni/NAME/ws, although toMultiaddr no
    // longer shows which spelling came in.
    EXPECT_EQ(parsed->isWSS, c.secure);
    EXPECT_EQ(parsed->toMultiaddr().String(), c.want);
  }
}

// The scheme picks the suffix: secure gives /wss, not the /tls/ws that toMultiaddr writes. A host
// that is no IP literal becomes /dns. The port must be present and numeric, and 70000 is refused
// because ports end at 65535.
TEST(WebsocketAddrsTest, NetAddrToMultiaddr) {
  struct Case {
    // A network address and not just its text, so that a row can also carry a foreign network such
    // as tcp.
    network::NetAddr in;
    const char* want;  // null: fails with `error`
    const char* error;
  };
  const Case cases[] = {
      {NewAddrWithScheme("[2001:db8::1]:8080", false), "/ip6/2001:db8::1/tcp/8080/ws", nullptr},
      {NewAddrWithScheme("example.com:443", true), "/dns/example.com/tcp/443/wss", nullptr},
      {NewAddrWithScheme("192.0.2.1:80", false), "/ip4/192.0.2.1/tcp/80/ws", nullptr},
      {{"tcp", "192.0.2.1:80"}, nullptr, "not a websocket address"},
      {NewAddrWithScheme("192.0.2.1", false), nullptr, "invalid port in url: '\"ws://192.0.2.1\"'"},
      {NewAddrWithScheme("192.0.2.1:http", false), nullptr,
       "failed to parse port '\"http\"': parsing \"http\": invalid syntax"},
      {NewAddrWithScheme("192.0.2.1:70000", false), nullptr, "70000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.Address);
    auto got = ParseWebsocketNetAddr(c.in);
    if (c.want == nullptr) {
      ASSERT_FALSE(got.has_value());
      // A substring is enough, so the row for port 70000 pins only the number and not the wording
      // around it.
      EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->String(), c.want);
  }
}

// Generic code reaches the conversions through the network address codec.
TEST(WebsocketAddrsTest, RegisteredWithTheCodec) {
  auto ma = network::FromNetAddr(NewAddrWithScheme("192.0.2.1:80", true));
  ASSERT_TRUE(ma.has_value()) << ma.error();
  EXPECT_EQ(ma->String(), "/ip4/192.0.2.1/tcp/80/wss");
  for (const char* addr : {"/ip4/192.0.2.1/tcp/80/wss", "/ip4/192.0.2.1/tcp/80/tls/ws"}) {
    auto net = network::ToNetAddr(Must(addr));
    ASSERT_TRUE(net.has_value()) << net.error();
    EXPECT_EQ(net->Network, "websocket");
    EXPECT_EQ(net->Address, "wss://192.0.2.1:80");
  }
  // Other networks keep their own conversions.
  auto tcp = network::ToNetAddr(Must("/ip4/192.0.2.1/tcp/80"));
  ASSERT_TRUE(tcp.has_value());
  EXPECT_EQ(tcp->Network, "tcp4");
  EXPECT_EQ(network::FromNetAddr({"tcp", "192.0.2.1:80"})->String(), "/ip4/192.0.2.1/tcp/80");
}

// The host component chooses the network: dns4 gives tcp4, dns6 gives tcp6, and dns leaves the
// family open with tcp or udp. Names are passed on unresolved, and an IPv6 literal gets brackets
// so that its colons do not run into the port.
TEST(WebsocketAddrsTest, DialArgsOfDnsHosts) {
  struct Case {
    const char* in;
    const char* network;
    const char* address;
  };
  const Case cases[] = {
      {"/dns4/example.com/tcp/443", "tcp4", "example.com:443"},
      {"/dns6/example.com/tcp/443", "tcp6", "example.com:443"},
      {"/dns/example.com/tcp/443", "tcp", "example.com:443"},
      {"/dns/example.com/udp/53", "udp", "example.com:53"},
      {"/ip6/::1/tcp/80", "tcp6", "[::1]:80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto args = network::DialArgs(Must(c.in));
    ASSERT_TRUE(args.has_value()) << args.error();
    EXPECT_EQ(args->first, c.network);
    EXPECT_EQ(args->second, c.address);
  }
  // A trailing /ws makes the whole address fail; it is not silently dropped to leave
  // example.com:443.
  EXPECT_FALSE(network::DialArgs(Must("/dns4/example.com/tcp/443/ws")).has_value());
}

}  // namespace
}  // namespace p2p::websocket
