// The transport over the socket manager on loopback: real handshakes, real sockets.
#include "p2p-stack/p2p/transport/quic/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <optional>

#include "base/event.h"
#include "base/full_io.h"
#include "base/task.h"
#include "p2p-stack/core/network/errors.h"
#include "p2p-stack/p2p/transport/quic/conn.h"
#include "p2p-stack/p2p/transport/quic/testing/node.h"
#include "p2p-stack/p2p/transport/quicreuse/testing/conn_manager.h"
#include "quic/datagram_errors.h"
#include "quic/udp_socket.h"

namespace p2p::quic {
namespace {

using namespace std::chrono_literals;
using testing::Addr;
using testing::kWatchdog;
using testing::ListenOnLoopback;
using testing::Node;
using testing::NodeOptions;
using testing::Watchdog;

// Refuses what it is told to; counts the scopes it opened and ended and the priorities of the
// memory reserved in them.
class RecordingResourceManager final : public network::ResourceManager {
 public:
  class Scope final : public network::ConnManagementScope {
   public:
    explicit Scope(RecordingResourceManager& rm) : rm_(rm) {}
    base::Result<std::shared_ptr<network::ResourceScopeSpan>> BeginSpan() override {
      return std::unexpected(base::Error("no spans"));
    }
    void ReleaseMemory(int64_t /*size*/) override {}
    base::Result<void> ReserveMemory(int64_t /*size*/, uint8_t prio) override {
      rm_.priority = prio;
      if (rm_.refuseMemory) return std::unexpected(network::ErrResourceLimitExceeded);
      return {};
    }
    network::ScopeStat Stat() const override { return {}; }
    void Done() override { ++rm_.done; }
    std::shared_ptr<network::PeerScope> PeerScope() override { return nullptr; }
    base::Result<void> SetPeer(const peer::ID& /*p*/) override {
      if (rm_.refusePeer) return std::unexpected(network::ErrResourceLimitExceeded);
      return {};
    }

   private:
    RecordingResourceManager& rm_;
  };

  base::Result<void> Close() override { return {}; }
  base::Result<std::shared_ptr<network::ConnManagementScope>> OpenConnection(
      network::Direction /*dir*/, bool /*use_fd*/, const multiaddr::Multiaddr& /*r*/) override {
    if (refuseConn) return std::unexpected(network::ErrResourceLimitExceeded);
    ++opened;
    return std::make_shared<Scope>(*this);
  }
  base::Result<std::shared_ptr<network::StreamManagementScope>> OpenStream(
      const peer::ID& /*p*/, network::Direction /*d*/) override {
    return std::unexpected(base::Error("no streams"));
  }
  base::Result<void> ViewPeer(const peer::ID&, const ViewFunc<network::PeerScope>&) override {
    return {};
  }
  base::Result<void> ViewProtocol(const protocol::ID&,
                                  const ViewFunc<network::ProtocolScope>&) override {
    return {};
  }
  base::Result<void> ViewService(const std::string&,
                                 const ViewFunc<network::ServiceScope>&) override {
    return {};
  }
  base::Result<void> ViewSystem(const ViewFunc<network::ResourceScope>&) override { return {}; }
  base::Result<void> ViewTransient(const ViewFunc<network::ResourceScope>&) override { return {}; }

  std::atomic<bool> refuseConn = false, refusePeer = false, refuseMemory = false;
  std::atomic<int> opened = 0, done = 0;
  std::atomic<int> priority = -1;
};

class Gater final : public network::ConnectionGater {
 public:
  bool InterceptAccept(const network::ConnMultiaddrs& /*a*/) override { return allowAccept; }
  bool InterceptAddrDial(const peer::ID&, const multiaddr::Multiaddr&) override { return true; }
  bool InterceptPeerDial(const peer::ID&) override { return true; }
  bool InterceptSecured(network::Direction, const peer::ID&,
                        const network::ConnMultiaddrs&) override {
    if (!allowSecured && beforeRefusal) beforeRefusal();
    return allowSecured;
  }
  std::pair<bool, DisconnectReason> InterceptUpgraded(
      const std::shared_ptr<network::Conn>&) override {
    return {true, 0};
  }
  std::atomic<bool> allowAccept = true, allowSecured = true;
  // Runs before a secured connection is refused; set before the dial.
  std::function<void()> beforeRefusal;
};

// The connection that the peer's close or the listener's refusal ended, as AcceptStream sees it.
void ExpectClosedByPeerWith(network::CapableConn& c, uint32_t code) {
  auto s = c.AcceptStream();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(
      network::IsConnError(s.error(), network::ConnError{.Remote = true, .ErrorCode = code}))
      << s.error().Message();
}

::quic::Connection& QUICConnOf(const std::shared_ptr<network::CapableConn>& c) {
  return std::static_pointer_cast<conn>(c)->quicConn();
}

TEST(QUICTransportTest, DescribesItself) {
  Node n;
  EXPECT_THAT(n.t->Protocols(), ::testing::ElementsAre(461));
  EXPECT_FALSE(n.t->Proxy());
  EXPECT_EQ(n.t->ListenOrder(), 1);
  EXPECT_EQ(n.t->String(), "QUIC");
  EXPECT_TRUE(n.t->DatagramsEnabled());
  EXPECT_TRUE(n.t->Close().has_value());
}

TEST(QUICTransportTest, ConstructionRefusals) {
  Node n;
  auto psk = NewTransport(n.key, n.sockets, base::Bytes(32, 1), nullptr, nullptr);
  ASSERT_FALSE(psk.has_value());
  EXPECT_EQ(psk.error().Message(), "QUIC doesn't support private networks yet");

  const base::Error refused("refused");
  auto option =
      NewTransport(n.key, n.sockets, {}, nullptr, nullptr,
                   {[&](transport&) -> base::Result<void> { return std::unexpected(refused); }});
  ASSERT_FALSE(option.has_value());
  EXPECT_TRUE(option.error().Is(refused));
}

TEST(QUICTransportTest, CanDialExactlyIPThenUDPThenQUICv1) {
  Node n;
  const std::pair<const char*, bool> cases[] = {
      {"/ip4/192.0.2.1/udp/4001/quic-v1", true},
      {"/ip6/::1/udp/4001/quic-v1", true},
      {"/ip4/192.0.2.1/udp/4001/quic", false},
      {"/ip4/192.0.2.1/udp/4001/quic-v1/webtransport", false},
      {"/dns4/example.com/udp/4001/quic-v1", false},
      {"/ip4/192.0.2.1/tcp/4001", false},
      {"/ip4/192.0.2.1/udp/4001", false},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(n.t->CanDial(Addr(text)), want) << text;
  }
}

// Both ends of one connection: the peers each proved, the addresses, streams, datagrams and the
// window growth of a tabled connection.
TEST(QUICTransportTest, DialAndAcceptGiveOneVerifiedConnectionWithStreamsAndDatagrams) {
  auto rm = std::make_shared<RecordingResourceManager>();
  Node server(NodeOptions{.rcmgr = rm});
  Node client;
  auto l = ListenOnLoopback(server);
  ASSERT_NE(l, nullptr);
  // The client listens too, so its dial leaves from that socket. On the any-address: the choice
  // of a socket by source address looks at the main routing table, which has no loopback routes.
  auto client_l = testing::ListenOn(client, "/ip4/0.0.0.0/udp/0/quic-v1");
  ASSERT_NE(client_l, nullptr);
  const multiaddr::Multiaddr client_at = testing::LoopbackAddrOf(*client_l);

  auto dialled = client.t->Dial(Watchdog(), l->Multiaddr(), server.id);
  ASSERT_TRUE(dialled.has_value()) << dialled.error().Message();
  auto accepted = l->Accept();
  ASSERT_TRUE(accepted.has_value()) << accepted.error().Message();
  auto& c = *dialled;
  auto& a = *accepted;

  EXPECT_EQ(c->RemotePeer(), server.id);
  EXPECT_EQ(c->LocalPeer(), client.id);
  EXPECT_TRUE(c->RemotePublicKey()->Equals(*server.key->GetPublic()));
  EXPECT_EQ(c->RemoteMultiaddr(), l->Multiaddr());
  EXPECT_EQ(c->LocalMultiaddr(), client_l->Multiaddr());
  EXPECT_EQ(a->RemotePeer(), client.id);
  EXPECT_TRUE(a->RemotePublicKey()->Equals(*client.key->GetPublic()));
  EXPECT_EQ(a->RemoteMultiaddr(), client_at);
  EXPECT_EQ(a->LocalMultiaddr(), l->Multiaddr());
  auto* dc = dynamic_cast<network::DatagramCapableConn*>(c.get());
  auto* da = dynamic_cast<network::DatagramCapableConn*>(a.get());
  ASSERT_TRUE(dc != nullptr && da != nullptr);
  EXPECT_EQ(da->ID(), l->Multiaddr().String() + "->" + client_at.String());
  EXPECT_EQ(c->ConnState().Transport, "quic-v1");

  auto s = c->OpenStream(Watchdog());
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  const base::Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE(base::WriteFull(**s, hello).has_value());
  auto peer_s = a->AcceptStream();
  ASSERT_TRUE(peer_s.has_value()) << peer_s.error().Message();
  base::Bytes got(hello.size());
  ASSERT_TRUE(base::ReadFull(**peer_s, got).has_value());
  EXPECT_EQ(got, hello);

  testing::ExpectDatagramsBothWays(*dc, *da);
  auto too_large = dc->SendDatagram(base::Bytes(4000));
  ASSERT_FALSE(too_large.has_value());
  EXPECT_NE(too_large.error().As<::quic::DatagramTooLargeError>(), nullptr)
      << too_large.error().Message();

  // A tabled connection's window grows against its scope, at the window priority; a closed one's
  // no longer does.
  EXPECT_TRUE(server.t->allowWindowIncrease(QUICConnOf(a), 1 << 20));
  EXPECT_EQ(rm->priority, 152);
  rm->refuseMemory = true;
  EXPECT_FALSE(server.t->allowWindowIncrease(QUICConnOf(a), 1 << 20));
  rm->refuseMemory = false;
  ASSERT_TRUE(a->Close().has_value());
  EXPECT_FALSE(server.t->allowWindowIncrease(QUICConnOf(a), 1));
  EXPECT_EQ(rm->done, 1);
}

TEST(QUICTransportTest, DialToAnotherPeerFailsWithThePeerIDMismatch) {
  Node server, client, stranger;
  auto l = ListenOnLoopback(server);
  ASSERT_NE(l, nullptr);
  auto c = client.t->Dial(Watchdog(), l->Multiaddr(), stranger.id);
  ASSERT_FALSE(c.has_value());
  const auto* mismatch = c.error().As<network::ErrPeerIDMismatch>();
  ASSERT_NE(mismatch, nullptr) << c.error().Message();
  EXPECT_EQ(mismatch->Expected, stranger.id);
  EXPECT_EQ(mismatch->Actual, server.id);
}

// A refusal of the resource manager comes before any packet; a gated connection is closed with
// 0x1007, which the peer sees. Every scope opened is ended.
TEST(QUICTransportTest, DialRefusalsEndTheScope) {
  struct Case {
    const char* name;
    bool refuse_conn, refuse_peer, gate;
  };
  const Case cases[] = {
      {"connection refused", true, false, false},
      {"peer refused", false, true, false},
      {"gated", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rm = std::make_shared<RecordingResourceManager>();
    auto gater = std::make_shared<Gater>();
    rm->refuseConn = c.refuse_conn;
    rm->refusePeer = c.refuse_peer;
    gater->allowSecured = !c.gate;
    Node client(NodeOptions{.gater = gater, .rcmgr = rm});
    Node server;
    auto l = ListenOnLoopback(server);
    ASSERT_NE(l, nullptr);
    // The refusals are tried against a silent socket that would see any packet of the dial.
    auto silent = ::quic::UdpSocket::Listen(*base::Endpoint::FromIP("127.0.0.1", 0));
    ASSERT_TRUE(silent.has_value());
    const multiaddr::Multiaddr target =
        c.gate ? l->Multiaddr()
               : Addr(fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1", (*silent)->LocalAddr().Port()));
    // The dial's handshake is complete before the client's last handshake flight has gone out:
    // a refusal that closed before it would leave the server without the keys to read the
    // code. The gater refuses once the server has its side of the connection.
    std::optional<base::Result<std::shared_ptr<network::CapableConn>>> accepted;
    base::Event server_accepted;
    std::unique_ptr<base::Task> acceptor;
    if (c.gate) {
      gater->beforeRefusal = [&] { (void)server_accepted.WaitFor(std::chrono::seconds(20)); };
      acceptor = std::make_unique<base::Task>([&](const base::Context&) {
        accepted = l->Accept();
        server_accepted.Fire();
      });
    }
    auto dialled = client.t->Dial(Watchdog(), target, server.id);
    ASSERT_FALSE(dialled.has_value());
    EXPECT_EQ(rm->done, rm->opened);
    if (c.gate) {
      EXPECT_EQ(dialled.error().Message(), "secured connection gated");
      acceptor->Join();
      ASSERT_TRUE(accepted && accepted->has_value())
          << (accepted ? accepted->error().Message() : "no accept");
      ExpectClosedByPeerWith(***accepted, 0x1007);
    } else {
      EXPECT_TRUE(dialled.error().Is(network::ErrResourceLimitExceeded));
      uint8_t buf[2048];
      EXPECT_LT(::recv(*(*silent)->Fd(), buf, sizeof(buf), MSG_DONTWAIT), 0);
    }
  }
}

// An inbound connection that the resource manager or the gater refuses is closed with 0x1001 or
// 0x1007, and Accept goes on to the next one.
TEST(QUICTransportTest, AcceptClosesRefusedConnsAndGoesOn) {
  struct Case {
    const char* name;
    bool refuse_peer, refuse_accept, refuse_secured;
    uint32_t code;
  };
  const Case cases[] = {
      {"resource manager", true, false, false, 0x1001},
      {"gater on accept", false, true, false, 0x1007},
      {"gater once secured", false, false, true, 0x1007},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rm = std::make_shared<RecordingResourceManager>();
    auto gater = std::make_shared<Gater>();
    rm->refusePeer = c.refuse_peer;
    gater->allowAccept = !c.refuse_accept;
    gater->allowSecured = !c.refuse_secured;
    Node server(NodeOptions{.gater = gater, .rcmgr = rm});
    Node client;
    auto l = ListenOnLoopback(server);
    ASSERT_NE(l, nullptr);
    std::optional<base::Result<std::shared_ptr<network::CapableConn>>> accepted;
    base::Task acceptor([&](const base::Context&) { accepted = l->Accept(); });

    auto refused = client.t->Dial(Watchdog(), l->Multiaddr(), server.id);
    ASSERT_TRUE(refused.has_value()) << refused.error().Message();
    ExpectClosedByPeerWith(**refused, c.code);

    rm->refusePeer = false;
    gater->allowAccept = gater->allowSecured = true;
    auto admitted = client.t->Dial(Watchdog(), l->Multiaddr(), server.id);
    ASSERT_TRUE(admitted.has_value()) << admitted.error().Message();
    ASSERT_TRUE(acceptor.WaitFor(kWatchdog));
    ASSERT_TRUE(accepted->has_value()) << accepted->error().Message();
    EXPECT_EQ((**accepted)->RemotePeer(), client.id);
    EXPECT_FALSE((**accepted)->IsClosed());
    // The accept loop ended the refused one's scope before it took the next.
    EXPECT_EQ(rm->done, rm->opened - 1);
  }
}

TEST(QUICTransportTest, ClosingTheOnlyListenerEndsAPendingAcceptAndASecondCloseFails) {
  Node n;
  auto l = ListenOnLoopback(n);
  ASSERT_NE(l, nullptr);
  std::optional<base::Result<std::shared_ptr<network::CapableConn>>> accepted;
  {
    base::Task acceptor([&](const base::Context&) { accepted = l->Accept(); });
    EXPECT_TRUE(l->Close().has_value());
    ASSERT_TRUE(acceptor.WaitFor(kWatchdog));
  }
  ASSERT_FALSE(accepted->has_value());
  EXPECT_TRUE(accepted->error().Is(network::ErrListenerClosed));
  EXPECT_EQ(accepted->error().Message(), "listener closed");

  auto again = l->Close();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "listener on 127.0.0.1:0 for quic version v1 already closed");

  // The address text is free again.
  auto next = ListenOnLoopback(n);
  ASSERT_NE(next, nullptr);
  EXPECT_NE(next->Multiaddr(), l->Multiaddr());
  EXPECT_TRUE(next->Close().has_value());
}

TEST(QUICTransportTest, ASecondListenOnTheSameAddressTextIsRefused) {
  Node server, client;
  auto first = ListenOnLoopback(server);
  ASSERT_NE(first, nullptr);
  auto second = server.t->Listen(Addr("/ip4/127.0.0.1/udp/0/quic-v1"));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "already listening on 127.0.0.1:0 for quic version v1");
  // The bound port is another text; the socket manager refuses the protocol a second time.
  auto bound = server.t->Listen(first->Multiaddr());
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().Message(), "already listening for protocol libp2p");

  // The first still accepts.
  auto c = client.t->Dial(Watchdog(), first->Multiaddr(), server.id);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  auto a = first->Accept();
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ((*a)->RemotePeer(), client.id);
}

// A listener owns its transport; the transport only points at its listeners. A listener dropped
// without a Close leaves the transport's table, and a transport dropped with open listeners goes
// with the last of them.
TEST(QUICTransportTest, DroppedListenersCloseAndFreeTheirTransport) {
  Node n;
  const multiaddr::Multiaddr any_port = Addr("/ip4/127.0.0.1/udp/0/quic-v1");
  auto dropped = n.t->Listen(any_port);
  ASSERT_TRUE(dropped.has_value()) << dropped.error().Message();
  dropped->reset();
  auto again = n.t->Listen(any_port);
  ASSERT_TRUE(again.has_value()) << "the dropped listener is still in the table: "
                                 << again.error().Message();

  std::weak_ptr<transport> weak = n.t;
  n.t.reset();
  EXPECT_FALSE(weak.expired()) << "the open listener still uses its transport";
  again->reset();
  EXPECT_TRUE(weak.expired()) << "the transport outlived the last reference to it";
}

TEST(QUICTransportTest, ListenRefusesNonQUICAddresses) {
  Node n;
  for (const char* text :
       {"/ip4/127.0.0.1/udp/4001/quic", "/quic-v1", "/ip4/127.0.0.1/tcp/1/quic-v1"}) {
    EXPECT_FALSE(n.t->Listen(Addr(text)).has_value()) << text;
  }
}

TEST(QUICTransportTest, WithoutDatagramsConnsRefuseDatagramOperations) {
  Node server(NodeOptions{.options = {}});
  Node client(NodeOptions{.options = {}});
  auto l = ListenOnLoopback(server);
  ASSERT_NE(l, nullptr);
  auto c = client.t->Dial(Watchdog(), l->Multiaddr(), server.id);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  auto* dg = dynamic_cast<network::DatagramCapableConn*>(c->get());
  ASSERT_NE(dg, nullptr);
  EXPECT_EQ(dg->MaxDatagramSize(), 0);
  auto sent = dg->SendDatagram(base::Bytes(1));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Message(), "datagrams not supported");
}

}  // namespace
}  // namespace p2p::quic
