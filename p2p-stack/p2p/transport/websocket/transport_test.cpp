/*
 * Runs the WebSocket transport against real loopback sockets, from address handling up to two
 * complete nodes. The middle tests use a capturing transport that yields raw connections, so bytes
 * and addresses can be checked below the upgrade, while the last two dial and accept upgraded
 * connections between nodes. Where an Accept or a Read may block, it runs in a task beside the
 * dial or close that should release it. Results shared with such a task start out with a value
 * that would fail the later check, and they are looked at after the task has been waited for.
 */
#include "p2p-stack/p2p/transport/websocket/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/full_io.h"
#include "base/task.h"
#include "base/testing/assert_ok.h"
#include "p2p-stack/core/network/net_addr.h"
#include "p2p-stack/multiaddr/protocol.h"
#include "p2p-stack/p2p/transport/tcp/tcp.h"
#include "p2p-stack/p2p/transport/tcpreuse/testing/counting_rcmgr.h"
#include "p2p-stack/p2p/transport/websocket/conn.h"
#include "p2p-stack/p2p/transport/websocket/testing/fixtures.h"

namespace p2p::websocket {
namespace {

using namespace std::chrono_literals;
using testing::capturingTransport;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::Node;
using testing::rawClient;

// Parses an address that is known to be valid. The result is dereferenced without a check, so a
// literal that does not parse must not be passed here.
multiaddr::Multiaddr Must(std::string_view text) { return *multiaddr::Multiaddr::Parse(text); }

TEST(WebsocketTransportTest, WhatItHandles) {
  // Null arguments are enough here because nothing is dialled or listened on: the calls below work
  // on addresses alone.
  auto t = New(nullptr, nullptr, nullptr);
  ASSERT_OK(t);
  EXPECT_EQ((*t)->Protocols(), (std::vector<int>{0x01dd, 0x01de}));
  EXPECT_FALSE((*t)->Proxy());
  EXPECT_TRUE((*t)->CanDial(Must("/dns4/example.com/tcp/443/tls/sni/example.com/ws")));
  EXPECT_FALSE((*t)->CanDial(Must("/ip4/192.0.2.1/tcp/80")));
  // The address has no server name, so Resolve takes it from the dns4 part, and /wss comes back
  // spelled out as /tls/sni/NAME/ws.
  auto resolved = (*t)->Resolve(base::Background(), Must("/dns4/example.com/tcp/443/wss"));
  ASSERT_OK(resolved);
  ASSERT_EQ(resolved->size(), 1u);
  EXPECT_EQ((*resolved)[0].String(), "/dns4/example.com/tcp/443/tls/sni/example.com/ws");
  // The first failing option is the result.
  auto refused = New(nullptr, nullptr, nullptr,
                     {[](WebsocketTransport&) -> base::Result<void> {
                        return std::unexpected(base::Error("first"));
                      },
                      [](WebsocketTransport&) -> base::Result<void> {
                        return std::unexpected(base::Error("second"));
                      }});
  // Both options fail, so the message tells which error was kept: "first" shows that the order of
  // the list decides.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "first");
}

TEST(WebsocketTransportTest, ListenAnnouncesTheBoundPortInCanonicalForm) {
  struct Case {
    const char* in;
    // Whether the node is given the TLS options, not whether the address is secure. The /wss case
    // with false needs the difference: it must fail for lack of a server configuration.
    bool tls;
    const char* want;  // a pattern; null: Listen fails with `error`
    const char* error;
  };
  const Case cases[] = {
      {"/ip4/0.0.0.0/tcp/0/ws", false, "/ip4/0\\.0\\.0\\.0/tcp/[1-9][0-9]*/ws", nullptr},
      {"/ip4/127.0.0.1/tcp/0/wss", true, "/ip4/127\\.0\\.0\\.1/tcp/[1-9][0-9]*/tls/ws", nullptr},
      {"/ip4/127.0.0.1/tcp/0/tls/sni/example.org/ws", true,
       "/ip4/127\\.0\\.0\\.1/tcp/[1-9][0-9]*/tls/sni/example\\.org/ws", nullptr},
      // A leading name stays in the announced address.
      {"/dns4/localhost/tcp/0/tls/ws", true, "/dns4/localhost/tcp/[1-9][0-9]*/tls/ws", nullptr},
      {"/ip4/127.0.0.1/tcp/0/wss", false, nullptr,
       "/ip4/127.0.0.1/tcp/0/wss without a tls server configuration"},
      {"/ip4/127.0.0.1/tcp/0", false, nullptr, "not a websocket multiaddr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // A new node for each case, so that the options of one case cannot help another one to listen.
    Node node(c.tls ? testing::TestTLSOptions() : std::vector<Option>{});
    auto l = node.transport->Listen(Must(c.in));
    if (c.want == nullptr) {
      ASSERT_FALSE(l.has_value());
      EXPECT_THAT(l.error().Message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_OK(l);
    // MatchesRegex has to match the whole string, and [1-9][0-9]* cannot match the requested port
    // 0. The pattern thus proves both that the real port was filled in and that /wss was rewritten
    // as /tls/ws.
    EXPECT_THAT((*l)->Multiaddr().String(), MatchesRegex(c.want));
    // The announced port must also be the one the socket is bound to. An address without a tcp
    // part gives "" and fails the comparison.
    EXPECT_EQ((*l)->Multiaddr().ValueForProtocol(multiaddr::kTcp).value_or(""),
              std::to_string(network::ParseHostPort((*l)->Addr().Address)->Port()));
    ASSERT_OK((*l)->Close());
  }
}

// Any path, any origin; a request that is no upgrade is answered and the listener goes on.
TEST(WebsocketTransportTest, ListenerUpgradesEveryPathAndOrigin) {
  capturingTransport t;
  auto listener = t.Listen("/ip4/127.0.0.1/tcp/0/ws");
  const base::Endpoint at = testing::ListenEndpoint(*listener);

  // An ordinary GET without upgrade headers. It must be answered with a 4xx status and must not
  // surface in Accept, or the first case below would read from the wrong connection.
  auto plain = rawClient::Send(at, "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(plain.has_value()) << plain.error();
  auto status = (*plain)->ReadStatus();
  ASSERT_OK(status);
  EXPECT_THAT(*status, MatchesRegex("HTTP/1.1 4[0-9][0-9] .*"));

  struct Case {
    const char* path;
    std::vector<std::string> headers;
  };
  const Case cases[] = {
      {"/", {}},
      {"/some/where?q=1", {"Origin: http://elsewhere.example"}},
      // A subprotocol and compression asked for are not taken up.
      {"/x", {"Sec-WebSocket-Protocol: chat", "Sec-WebSocket-Extensions: permessage-deflate"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto client = rawClient::Connect(at, c.path, c.headers);
    ASSERT_TRUE(client.has_value()) << client.error();
    // The client has connected before Accept is called, so the listener has to hold the finished
    // connection until somebody asks for it.
    auto conn = listener->Accept();
    ASSERT_OK(conn);
    ASSERT_OK((*client)->SendFrame(testing::kBinary, "hi"));
    std::vector<uint8_t> buf(10);
    // The buffer has room for 10 bytes but 2 were sent: Read returns what the message holds and
    // does not wait to fill the buffer.
    auto n = (*conn)->Read(buf);
    ASSERT_OK(n);
    EXPECT_EQ(*n, 2u);
    ASSERT_OK((*conn)->Close());
  }
  ASSERT_OK(listener->Close());
  // Accept after Close must report this particular error, by which callers can tell an orderly end
  // from a failure.
  EXPECT_TRUE(listener->Accept().error().Is(network::ErrListenerClosed));
  EXPECT_TRUE(listener->Close().has_value()) << "the kept result";
}

// A dial with a server name connects to the address's host but names the server in TLS and in
// the Host header; the connection goes to the upgrader outbound, with /ws addresses.
TEST(WebsocketTransportTest, DialNamesTheServerAndConnectsToTheAddress) {
  // Both ends take the same test options: the server needs its certificate from them, and the
  // client the configuration by which it accepts that certificate.
  capturingTransport server(testing::TestTLSOptions());
  auto listener = server.Listen("/ip4/127.0.0.1/tcp/0/tls/ws");
  const uint16_t port = testing::ListenEndpoint(*listener).Port();
  capturingTransport client(testing::TestTLSOptions());
  struct Case {
    std::string addr;
    bool ok;
  };
  // The listener is shared by all cases and the failing case closes it, so that case has to stay
  // last.
  const Case cases[] = {
      // example.org is no name of ours, so only the certificate's name can have been checked.
      {fmt::format("/ip4/127.0.0.1/tcp/{}/tls/sni/example.org/ws", port), true},
      {fmt::format("/dns4/localhost/tcp/{}/tls/ws", port), true},
      {fmt::format("/ip4/127.0.0.1/tcp/{}/tls/ws", port), true},
      // A name the certificate does not carry fails the TLS handshake.
      {fmt::format("/ip4/127.0.0.1/tcp/{}/tls/sni/example.net/ws", port), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    // Starts as an error, so that an Accept that never delivered a connection cannot pass the
    // check below.
    base::Result<std::shared_ptr<network::RawConn>> accepted = std::unexpected(base::Error(""));
    base::Task accept([&](const base::Context&) { accepted = listener->Accept(); });
    auto conn = client.DialConn(c.addr);
    if (!c.ok) {
      ASSERT_FALSE(conn.has_value());
      EXPECT_THAT(conn.error().Message(), HasSubstr("tls handshake"));
      // The failed handshake produces no connection, so the accept task is still waiting. Closing
      // the listener makes its Accept return and lets the task end.
      ASSERT_OK(listener->Close());
      continue;
    }
    ASSERT_OK(conn);
    ASSERT_TRUE(accept.WaitFor(10s));
    ASSERT_OK(accepted);
    // The addresses checked next belong to the WebSocket connection type, so the raw connection
    // has to be exactly that type.
    auto* ws = dynamic_cast<Conn*>(conn->get());
    ASSERT_NE(ws, nullptr);
    EXPECT_EQ(ws->RemoteMultiaddr().String(), fmt::format("/ip4/127.0.0.1/tcp/{}/wss", port));
    EXPECT_EQ(ws->RemoteAddr().Address, fmt::format("wss://127.0.0.1:{}", port));
    ASSERT_OK((*conn)->Write(testing::Bytes("ping")));
    std::vector<uint8_t> buf(10);
    auto n = (*accepted)->Read(buf);
    ASSERT_OK(n);
    EXPECT_EQ(*n, 4u);
    ASSERT_OK((*conn)->Close());
  }
}

TEST(WebsocketTransportTest, DialFailuresEndTheScope) {
  auto rcmgr = std::make_shared<tcpreuse::testing::CountingResourceManager>();
  // The upgrader can be null because both dials fail before there is a connection to upgrade.
  auto t = New(nullptr, rcmgr, nullptr);
  ASSERT_OK(t);
  // Nothing listens on port 1 of loopback.
  for (const char* addr : {"/ip4/127.0.0.1/tcp/1/ws", "/ip4/127.0.0.1/udp/1/ws"}) {
    SCOPED_TRACE(addr);
    auto dialled = (*t)->Dial(base::Background(), Must(addr), peer::ID());
    EXPECT_FALSE(dialled.has_value());
  }
  // Two dials, two scopes opened and two ended. The udp address is no WebSocket address at all,
  // yet it counts too, so a failure on any path after the scope is opened must end it.
  EXPECT_EQ(rcmgr->Opened(), 2);
  EXPECT_EQ(rcmgr->Ended(), 2);
}

// Closing the transport ends its connections, even a read in progress, and its I/O task; later
// dials fail.
TEST(WebsocketTransportTest, CloseEndsEveryConnectionAndTheIOTask) {
  capturingTransport server;
  auto listener = server.Listen("/ip4/127.0.0.1/tcp/0/ws");
  const std::string addr =
      fmt::format("/ip4/127.0.0.1/tcp/{}/ws", testing::ListenEndpoint(*listener).Port());
  capturingTransport client;
  auto conn = client.DialConn(addr);
  ASSERT_OK(conn);
  auto accepted = listener->Accept();
  ASSERT_OK(accepted);
  // Starts as a success, so the check after the block fails unless the reader really stored an
  // error.
  base::Result<size_t> read = 0u;
  {
    // Nothing is ever sent to this end, so the read can finish only through the Close below. If
    // Close happens to come first, the read must fail just the same.
    base::Task reader([&](const base::Context&) {
      std::vector<uint8_t> buf(10);
      read = (*conn)->Read(buf);
    });
    ASSERT_OK(client.transport->Close());
    // The reader writes to a variable of this thread, so it must have finished before that
    // variable is examined.
    ASSERT_TRUE(reader.WaitFor(10s));
  }
  EXPECT_FALSE(read.has_value());
  EXPECT_FALSE((*conn)->Write(testing::Bytes("x")).has_value());
  auto later = client.DialConn(addr);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().Message(), "use of closed network connection");
  // The other end sees the connection go.
  std::vector<uint8_t> buf(10);
  EXPECT_FALSE((*accepted)->Read(buf).has_value());
}

// Two nodes over /ws and /tls/ws: upgraded through TLS and yamux, eight streams each echo 1 MiB.
TEST(WebsocketTransportTest, TwoNodesEchoOverManyStreams) {
  for (const char* listen : {"/ip4/127.0.0.1/tcp/0/ws", "/ip4/127.0.0.1/tcp/0/tls/ws"}) {
    SCOPED_TRACE(listen);
    Node server(testing::TestTLSOptions());
    Node client(testing::TestTLSOptions());
    auto l = server.transport->Listen(Must(listen));
    ASSERT_OK(l);
    constexpr int kStreams = 8;
    constexpr size_t kBytes = 1 << 20;
    base::Result<std::shared_ptr<network::CapableConn>> accepted = std::unexpected(base::Error(""));
    // Filled by the acceptor task without a lock. The test thread may touch it only after waiting
    // for the acceptor.
    std::vector<std::unique_ptr<base::Task>> echoes;
    base::Task acceptor([&](const base::Context&) {
      accepted = (*l)->Accept();
      if (!accepted) return;
      for (int i = 0; i < kStreams; ++i) {
        auto s = (*accepted)->AcceptStream();
        if (!s) return;
        // The stream pointer is captured by value, which keeps the stream alive after the loop has
        // moved on to the next one.
        echoes.push_back(std::make_unique<base::Task>([s = *s](const base::Context&) {
          std::vector<uint8_t> buf(32 * 1024);
          while (true) {
            auto n = s->Read(buf);
            if (!n || !base::WriteFull(*s, std::span(buf).first(*n))) break;
          }
          (void)s->CloseWrite();
        }));
      }
    });
    auto conn = client.transport->Dial(base::Background(), (*l)->Multiaddr(), server.id);
    ASSERT_OK(conn);
    EXPECT_EQ((*conn)->ConnState().Transport, "websocket");
    // This is the security negotiated by the upgrader between the two peers. It is the same for
    // /ws and /tls/ws, as the TLS of the WebSocket itself is a separate layer beneath it.
    EXPECT_EQ((*conn)->ConnState().Security, "/tls/1.0.0");
    EXPECT_EQ((*conn)->RemotePeer(), server.id);
    const bool secure = std::string_view(listen).find("tls") != std::string_view::npos;
    EXPECT_TRUE((*conn)->RemoteMultiaddr().HasProtocol(secure ? multiaddr::kWss : multiaddr::kWs))
        << (*conn)->RemoteMultiaddr();

    std::vector<size_t> echoed(kStreams, 0);
    {
      std::vector<std::unique_ptr<base::Task>> streams;
      for (int i = 0; i < kStreams; ++i) {
        // The index is captured by value because the loop changes it while earlier tasks are still
        // running.
        streams.push_back(std::make_unique<base::Task>([&, i](const base::Context& ctx) {
          auto s = (*conn)->OpenStream(ctx);
          if (!s) return;
          // Stream i carries 1048576 bytes of value i, so data that strayed between streams shows
          // up as a wrong byte.
          const std::vector<uint8_t> data(kBytes, static_cast<uint8_t>(i));
          // Writing needs its own task: the echo comes back while data is still going out. If
          // nobody read it until all was written, the buffers could fill up and both ends would
          // wait for each other.
          base::Task writer([&](const base::Context&) {
            // Closing the write side ends the echo loop at the server, which then closes its own
            // side, and that in turn ends the read loop below.
            if (base::WriteFull(**s, data)) (void)(*s)->CloseWrite();
          });
          std::vector<uint8_t> buf(64 * 1024);
          while (true) {
            auto n = (*s)->Read(buf);
            if (!n) break;
            for (size_t k = 0; k < *n; ++k) {
              // Leaving early keeps this stream's count below 1 MiB, so the comparison after the
              // block reports it.
              if (buf[k] != static_cast<uint8_t>(i)) return;
            }
            // Each task adds to its own element of a vector that does not grow, so no lock is
            // needed.
            echoed[i] += *n;
          }
        }));
      }
      for (auto& s : streams) ASSERT_TRUE(s->WaitFor(60s));
    }
    for (int i = 0; i < kStreams; ++i) EXPECT_EQ(echoed[i], kBytes) << "stream " << i;
    // From here on the results of the acceptor, the connection and the list of echo tasks, belong
    // to this thread.
    ASSERT_TRUE(acceptor.WaitFor(10s));
    ASSERT_OK(accepted);
    EXPECT_EQ((*accepted)->ConnState().Transport, "websocket");
    EXPECT_EQ((*accepted)->RemotePeer(), client.id);
    ASSERT_OK((*conn)->Close());
    (void)(*accepted)->Close();
    // Comes after both ends are closed, so an echo task still in Read gets an error and can finish
    // before it is destroyed.
    echoes.clear();
    ASSERT_OK((*l)->Close());
    ASSERT_OK(server.transport->Close());
    ASSERT_OK(client.transport->Close());
  }
}

// With a shared TCP listener, the TCP transport and the plain and secure WebSocket listeners
// serve one port; a WebSocket connection keeps the scope the shared listener opened, and the bytes
// the shared listener read to tell its kind reach the HTTP parser or the TLS handshake first.
TEST(WebsocketTransportTest, SharesOnePortWithTheTcpTransport) {
  // Given to the shared manager and not to the transports, so it counts the scopes opened for
  // connections arriving at the shared port.
  auto rcmgr = std::make_shared<tcpreuse::testing::CountingResourceManager>();
  auto mgr = tcpreuse::NewConnMgr(false, nullptr, rcmgr);
  Node server(testing::TestTLSOptions(), mgr);
  auto tcp_server = tcp::NewTCPTransport(server.upgrader, nullptr, mgr);
  ASSERT_OK(tcp_server);
  auto tcp_listener = (*tcp_server)->Listen(Must("/ip4/127.0.0.1/tcp/0"));
  ASSERT_OK(tcp_listener);
  // The TCP listener asked for port 0; the port it was given is then requested by name for both
  // WebSocket listeners.
  const std::string port = *(*tcp_listener)->Multiaddr().ValueForProtocol(multiaddr::kTcp);
  std::vector<std::shared_ptr<network::Listener>> listeners = {*tcp_listener};
  for (const char* kind : {"/ws", "/tls/ws"}) {
    auto l = server.transport->Listen(Must("/ip4/127.0.0.1/tcp/" + port + kind));
    ASSERT_OK(l);
    EXPECT_EQ((*l)->Multiaddr().String(), "/ip4/127.0.0.1/tcp/" + port + kind);
    listeners.push_back(*l);
  }

  Node client(testing::TestTLSOptions());
  auto tcp_client = tcp::NewTCPTransport(client.upgrader, nullptr, nullptr);
  ASSERT_OK(tcp_client);
  int scopes = 0;
  for (const auto& l : listeners) {
    SCOPED_TRACE(l->Multiaddr().String());
    const bool ws = l->Multiaddr().HasProtocol(multiaddr::kWs);
    // The plain TCP address has no ws part and goes to the TCP transport, the other two to the
    // WebSocket one. The client side uses no shared manager.
    network::Transport& dialer = ws ? static_cast<network::Transport&>(*client.transport)
                                    : static_cast<network::Transport&>(**tcp_client);
    base::Result<std::shared_ptr<network::CapableConn>> accepted = std::unexpected(base::Error(""));
    base::Task accept([&](const base::Context&) { accepted = l->Accept(); });
    auto conn = dialer.Dial(base::Background(), l->Multiaddr(), server.id);
    ASSERT_OK(conn);
    ASSERT_TRUE(accept.WaitFor(20s));
    ASSERT_OK(accepted);
    EXPECT_EQ((*accepted)->ConnState().Transport, ws ? "websocket" : "tcp");
    // The count must rise by one per connection: 1 after TCP, 2 after /ws, 3 after /tls/ws. A
    // second scope for the same connection would put it ahead.
    EXPECT_EQ(rcmgr->Opened(), ++scopes) << "the upgrader opened no scope of its own";
    ASSERT_OK((*conn)->Close());
    (void)(*accepted)->Close();
  }
  for (const auto& l : listeners) ASSERT_OK(l->Close());
}

}  // namespace
}  // namespace p2p::websocket
