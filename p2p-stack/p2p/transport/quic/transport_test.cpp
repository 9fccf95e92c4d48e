#include "p2p-stack/p2p/transport/quic/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/core/network/errors.h"
#include "p2p-stack/p2p/security/tls/testing/cert_builder.h"
#include "p2p-stack/p2p/security/tls/testing/handshake_pump.h"
#include "p2p-stack/p2p/transport/quic/conn.h"
#include "p2p-stack/p2p/transport/quic/testing/fake_conn_manager.h"
#include "quic/tls_conn.h"
#include "quic/udp_socket.h"

namespace p2p::quic {
namespace {

using testing::FakeConnManager;
using testing::FakeQUICConnection;
using testing::ServerHandshake;

multiaddr::Multiaddr Addr(std::string_view text) { return *multiaddr::Multiaddr::Parse(text); }

struct Node {
  Node() : key(crypto::GenerateEd25519Key(crypto::SecureRandom)->priv) {
    id = *peer::IDFromPrivateKey(*key);
    cert = tls::testing::IdentityCertificate(*tls::NewIdentity(*key));
  }
  crypto::PrivKeyPtr key;
  peer::ID id;
  base::Bytes cert;
};

// Refuses what it is told to; counts the scopes it opened and ended.
class RecordingResourceManager final : public network::ResourceManager {
 public:
  class Scope final : public network::ConnManagementScope {
   public:
    explicit Scope(RecordingResourceManager& rm) : rm_(rm) {}
    base::Result<std::shared_ptr<network::ResourceScopeSpan>> BeginSpan() override {
      return std::unexpected(base::Error("no spans"));
    }
    void ReleaseMemory(int64_t /*size*/) override {}
    base::Result<void> ReserveMemory(int64_t /*size*/, uint8_t /*prio*/) override { return {}; }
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

  bool refuseConn = false;
  bool refusePeer = false;
  std::atomic<int> opened = 0, done = 0;
};

class Gater final : public network::ConnectionGater {
 public:
  bool InterceptAccept(const network::ConnMultiaddrs& /*a*/) override { return allowAccept; }
  bool InterceptAddrDial(const peer::ID&, const multiaddr::Multiaddr&) override { return true; }
  bool InterceptPeerDial(const peer::ID&) override { return true; }
  bool InterceptSecured(network::Direction, const peer::ID&,
                        const network::ConnMultiaddrs&) override {
    return allowSecured;
  }
  std::pair<bool, DisconnectReason> InterceptUpgraded(
      const std::shared_ptr<network::Conn>&) override {
    return {true, 0};
  }
  std::atomic<bool> allowAccept = true, allowSecured = true;
};

struct TransportFixture {
  explicit TransportFixture(std::vector<transport::Option> opts = {WithDatagrams(true)}) {
    t = *NewTransport(local.key, cm, {}, gater, rm, std::move(opts));
  }

  std::shared_ptr<FakeQUICConnection> NewQUICConn(const char* remote_ip = "198.51.100.7") {
    return std::make_shared<FakeQUICConnection>(*base::Endpoint::FromIP("127.0.0.1", 4001),
                                                *base::Endpoint::FromIP(remote_ip, 4002));
  }

  Node local, remote;
  std::shared_ptr<FakeConnManager> cm = std::make_shared<FakeConnManager>();
  std::shared_ptr<Gater> gater = std::make_shared<Gater>();
  std::shared_ptr<RecordingResourceManager> rm = std::make_shared<RecordingResourceManager>();
  std::shared_ptr<transport> t;
};

multiaddr::Multiaddr Remote() { return Addr("/ip4/198.51.100.7/udp/4002/quic-v1"); }

TEST(QUICTransportTest, DescribesItself) {
  TransportFixture f;
  EXPECT_THAT(f.t->Protocols(), ::testing::ElementsAre(461));
  EXPECT_FALSE(f.t->Proxy());
  EXPECT_EQ(f.t->ListenOrder(), 1);
  EXPECT_EQ(f.t->String(), "QUIC");
  EXPECT_TRUE(f.t->DatagramsEnabled());
  EXPECT_TRUE(f.t->Close().has_value());
}

TEST(QUICTransportTest, RefusesAPrivateNetworkKey) {
  Node n;
  auto t = NewTransport(n.key, std::make_shared<FakeConnManager>(), base::Bytes(32, 1), nullptr,
                        nullptr);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Message(), "QUIC doesn't support private networks yet");
}

TEST(QUICTransportTest, AFailingOptionFailsConstruction) {
  Node n;
  const base::Error refused("refused");
  auto t =
      NewTransport(n.key, std::make_shared<FakeConnManager>(), {}, nullptr, nullptr,
                   {[&](transport&) -> base::Result<void> { return std::unexpected(refused); }});
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().Is(refused));
}

TEST(QUICTransportTest, CanDialExactlyIPThenUDPThenQUICv1) {
  TransportFixture f;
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
    EXPECT_EQ(f.t->CanDial(Addr(text)), want) << text;
  }
}

TEST(QUICTransportTest, DialReturnsAConnToTheVerifiedPeer) {
  TransportFixture f;
  auto qconn = f.NewQUICConn();
  f.cm->PrepareDial(qconn, {f.remote.cert});
  auto c = f.t->Dial(base::Background(), Remote(), f.remote.id);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ((*c)->RemotePeer(), f.remote.id);
  EXPECT_EQ((*c)->LocalPeer(), f.local.id);
  EXPECT_TRUE((*c)->RemotePublicKey()->Equals(*f.remote.key->GetPublic()));
  EXPECT_EQ((*c)->RemoteMultiaddr(), Remote());
  EXPECT_EQ((*c)->LocalMultiaddr(), Addr("/ip4/127.0.0.1/udp/4001/quic-v1"));
  EXPECT_EQ((*c)->ConnState().Transport, "quic-v1");
  const FakeConnManager::Record rec = f.cm->record();
  EXPECT_EQ(rec.association, f.t.get());
  EXPECT_THAT(rec.tls->NextProtos, ::testing::ElementsAre("libp2p"));
  // Tabled: its window may grow.
  EXPECT_TRUE(rec.allow(*qconn, 1 << 20));
  auto dg = std::dynamic_pointer_cast<network::DatagramCapableConn>(*c);
  ASSERT_NE(dg, nullptr);
  EXPECT_EQ(dg->MaxDatagramSize(), 1280);
}

TEST(QUICTransportTest, DialToAnotherPeerFailsWithThePeerIDMismatch) {
  TransportFixture f;
  Node other;
  f.cm->PrepareDial(f.NewQUICConn(), {other.cert});
  auto c = f.t->Dial(base::Background(), Remote(), f.remote.id);
  ASSERT_FALSE(c.has_value());
  const auto* mismatch = c.error().As<network::ErrPeerIDMismatch>();
  ASSERT_NE(mismatch, nullptr) << c.error().Message();
  EXPECT_EQ(mismatch->Expected, f.remote.id);
  EXPECT_EQ(mismatch->Actual, other.id);
  EXPECT_EQ(f.rm->done, f.rm->opened);
}

TEST(QUICTransportTest, DialRefusalsEndTheScope) {
  struct Case {
    const char* name;
    bool refuse_conn, refuse_peer, gate;
    int dials;
  };
  const Case cases[] = {
      {"connection refused", true, false, false, 0},
      {"peer refused", false, true, false, 0},
      {"gated", false, false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportFixture f;
    f.rm->refuseConn = c.refuse_conn;
    f.rm->refusePeer = c.refuse_peer;
    f.gater->allowSecured = !c.gate;
    auto qconn = f.NewQUICConn();
    f.cm->PrepareDial(qconn, {f.remote.cert});
    auto dialled = f.t->Dial(base::Background(), Remote(), f.remote.id);
    ASSERT_FALSE(dialled.has_value());
    EXPECT_EQ(f.cm->record().dials, c.dials);
    EXPECT_EQ(f.rm->done, f.rm->opened);
    if (c.gate) {
      EXPECT_EQ(dialled.error().Message(), "secured connection gated");
      EXPECT_EQ(qconn->closed(), std::pair(uint64_t{0x1007}, std::string("connection gated")));
    } else {
      EXPECT_TRUE(dialled.error().Is(network::ErrResourceLimitExceeded));
    }
  }
}

// Runs the listener's handshake check for `from`, then hands its connection, whose TLS state
// holds what `from` presented, to the listener.
void Arrive(TransportFixture& f, const Node& from, const std::shared_ptr<FakeQUICConnection>& qc) {
  ASSERT_TRUE(ServerHandshake(*f.cm->record().tls, {from.cert}).has_value());
  qc->SetPeerCertificates({from.cert});
  f.cm->record().listener->Push(qc);
}

TEST(QUICTransportTest, AcceptReturnsConnsOfTheVerifiedPeer) {
  TransportFixture f;
  auto l = f.t->Listen(Addr("/ip4/127.0.0.1/udp/4001/quic-v1"));
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  EXPECT_EQ((*l)->Multiaddr(), Addr("/ip4/127.0.0.1/udp/4001/quic-v1"));
  EXPECT_EQ((*l)->Addr().Address, "127.0.0.1:4001");
  EXPECT_EQ(f.cm->record().association, f.t.get());

  auto qconn = f.NewQUICConn();
  Arrive(f, f.remote, qconn);
  auto c = (*l)->Accept();
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ((*c)->RemotePeer(), f.remote.id);
  EXPECT_EQ((*c)->RemoteMultiaddr(), Remote());
  EXPECT_EQ((*c)->LocalMultiaddr(), Addr("/ip4/127.0.0.1/udp/4001/quic-v1"));
  EXPECT_TRUE(f.cm->record().allow(*qconn, 1024));
  EXPECT_TRUE((*l)->Close().has_value());
}

TEST(QUICTransportTest, AcceptLearnsThePeerThatTheTLSHandshakeProved) {
  TransportFixture f;
  auto l = f.t->Listen(Addr("/ip4/127.0.0.1/udp/4001/quic-v1"));
  ASSERT_TRUE(l.has_value());
  auto qconn = f.NewQUICConn();
  ::quic::handshake::TLSConfig server = *f.cm->record().tls;
  auto dialler = tls::NewIdentity(*f.remote.key);
  ASSERT_TRUE(dialler.has_value());
  tls::PeerConfig client = dialler->ConfigForPeer(f.local.id);
  tls::testing::FixedParamsHandler handler;
  auto c = ::quic::handshake::quicTLSConn::NewClient(client.Config, handler, {0x01, 0x00}, nullptr,
                                                     false);
  auto s = ::quic::handshake::quicTLSConn::NewServer(server, handler, false);
  ASSERT_TRUE(c.has_value() && s.has_value());
  auto done = tls::testing::Pump(**c, **s);
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_EQ((*s)->ConnectionState().NegotiatedProtocol, "libp2p");

  qconn->SetPeerCertificates((*s)->ConnectionState().PeerCertificates);
  f.cm->record().listener->Push(qconn);
  auto accepted = (*l)->Accept();
  ASSERT_TRUE(accepted.has_value()) << accepted.error().Message();
  EXPECT_EQ((*accepted)->RemotePeer(), f.remote.id);
  EXPECT_TRUE((*l)->Close().has_value());
}

TEST(QUICTransportTest, AcceptDropsConnsItCannotSetUpOrThatAreGated) {
  TransportFixture f;
  auto l = f.t->Listen(Addr("/ip4/127.0.0.1/udp/4001/quic-v1"));
  ASSERT_TRUE(l.has_value());
  auto listener = f.cm->record().listener;

  // No certificate in its TLS state: closed as a failed setup.
  auto unverified = f.NewQUICConn("198.51.100.8");
  listener->Push(unverified);
  // Refused by the gater.
  f.gater->allowAccept = false;
  auto gated = f.NewQUICConn("198.51.100.9");
  Arrive(f, f.remote, gated);
  std::thread allow_later([&] {
    while (!gated->closed()) std::this_thread::yield();
    f.gater->allowAccept = true;
    Arrive(f, f.remote, f.NewQUICConn());
  });
  auto c = (*l)->Accept();
  allow_later.join();
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ((*c)->RemotePeer(), f.remote.id);
  EXPECT_EQ(unverified->closed(), std::pair(uint64_t{0x1001}, std::string()));
  EXPECT_EQ(gated->closed(), std::pair(uint64_t{0x1007}, std::string("connection gated")));
  EXPECT_EQ(f.rm->done, f.rm->opened - 1);
  EXPECT_TRUE((*l)->Close().has_value());
}

TEST(QUICTransportTest, AcceptClosesConnsTheResourceManagerRefuses) {
  TransportFixture f;
  auto l = f.t->Listen(Addr("/ip4/127.0.0.1/udp/4001/quic-v1"));
  ASSERT_TRUE(l.has_value());
  f.rm->refusePeer = true;
  auto refused = f.NewQUICConn("198.51.100.8");
  Arrive(f, f.remote, refused);
  std::thread closer([&] {
    while (!refused->closed()) std::this_thread::yield();
    EXPECT_TRUE((*l)->Close().has_value());
  });
  auto c = (*l)->Accept();
  closer.join();
  EXPECT_FALSE(c.has_value());
  EXPECT_EQ(refused->closed(), std::pair(uint64_t{0x1001}, std::string()));
  EXPECT_EQ(f.rm->done, f.rm->opened);
}

TEST(QUICTransportTest, ClosingTheOnlyListenerEndsAPendingAccept) {
  TransportFixture f;
  auto l = f.t->Listen(Addr("/ip4/127.0.0.1/udp/4001/quic-v1"));
  ASSERT_TRUE(l.has_value());
  std::optional<base::Result<std::shared_ptr<network::CapableConn>>> accepted;
  std::thread acceptor([&] { accepted = (*l)->Accept(); });
  EXPECT_TRUE((*l)->Close().has_value());
  acceptor.join();
  ASSERT_FALSE(accepted->has_value());
  EXPECT_TRUE(accepted->error().Is(network::ErrListenerClosed));
  EXPECT_EQ(f.cm->record().listener->closeCalls(), 1);

  // The address is free again: a new listen opens a new socket listener.
  auto again = f.t->Listen(Addr("/ip4/127.0.0.1/udp/4001/quic-v1"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(f.cm->record().listens, 2);
  EXPECT_TRUE((*again)->Close().has_value());
}

TEST(QUICTransportTest, ASecondListenOnTheSameAddressIsRefused) {
  TransportFixture f;
  auto first = f.t->Listen(Addr("/ip4/127.0.0.1/udp/4001/quic-v1"));
  ASSERT_TRUE(first.has_value());
  auto second = f.t->Listen(Addr("/ip4/127.0.0.1/udp/4001/quic-v1"));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "already listening on 127.0.0.1:4001 for quic version v1");
  EXPECT_EQ(f.cm->record().listens, 1);

  // The first still accepts.
  Arrive(f, f.remote, f.NewQUICConn());
  auto c = (*first)->Accept();
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_TRUE((*first)->Close().has_value());
}

TEST(QUICTransportTest, ListenRefusesNonQUICAddresses) {
  TransportFixture f;
  for (const char* text :
       {"/ip4/127.0.0.1/udp/4001/quic", "/quic-v1", "/ip4/127.0.0.1/tcp/1/quic-v1"}) {
    EXPECT_FALSE(f.t->Listen(Addr(text)).has_value()) << text;
  }
  EXPECT_EQ(f.cm->record().listens, 0);
}

TEST(QUICTransportTest, WithoutDatagramsConnsRefuseDatagramOperations) {
  TransportFixture f(std::vector<transport::Option>{});
  f.cm->PrepareDial(f.NewQUICConn(), {f.remote.cert});
  auto c = f.t->Dial(base::Background(), Remote(), f.remote.id);
  ASSERT_TRUE(c.has_value());
  auto dg = std::dynamic_pointer_cast<network::DatagramCapableConn>(*c);
  ASSERT_NE(dg, nullptr);
  EXPECT_EQ(dg->MaxDatagramSize(), 0);
  auto sent = dg->SendDatagram(base::Bytes(1));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Message(), "datagrams not supported");
}

}  // namespace
}  // namespace p2p::quic
