// The socket manager on loopback: sockets shared by listens and dials, the collector on a
// manual clock, and the per-socket listener's ALPN demultiplexing with real handshakes.

#include "p2p-stack/p2p/transport/quicreuse/conn_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/task.h"
#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/core/network/transport.h"
#include "p2p-stack/p2p/security/tls/crypto.h"
#include "p2p-stack/p2p/transport/quicreuse/quic_multiaddr.h"
#include "p2p-stack/p2p/transport/quicreuse/testing/conn_manager.h"
#include "quic/errors.h"
#include "quic/udp_socket.h"

namespace p2p::quicreuse {
namespace {

using namespace std::chrono_literals;
namespace hs = ::quic::handshake;

constexpr base::Duration kWatchdog = 10s;

multiaddr::Multiaddr Addr(std::string_view text) { return *multiaddr::Multiaddr::Parse(text); }

multiaddr::Multiaddr AnyAddr(uint16_t port) {
  return Addr("/ip4/0.0.0.0/udp/" + std::to_string(port) + "/quic-v1");
}

base::Endpoint Loopback(uint16_t port) { return *base::Endpoint::FromIP("127.0.0.1", port); }

// Whether nothing is bound to `port` any more.
bool PortFree(uint16_t port) {
  return ::quic::UdpSocket::Listen(*base::Endpoint::FromIP("0.0.0.0", port)).has_value();
}

tls::Identity NewIdentity() {
  return *tls::NewIdentity(*crypto::GenerateEd25519Key(crypto::SecureRandom)->priv);
}

// Server settings for `protos` that accept any peer, fresh for every handshake.
hs::TLSConfig ServerTLS(std::vector<std::string> protos) {
  tls::Identity identity = NewIdentity();
  hs::TLSConfig config = identity.BaseConfig();
  config.NextProtos = protos;
  config.GetConfigForClient =
      [identity, protos](hs::ClientHelloInfo&) -> base::Result<std::optional<hs::TLSConfig>> {
    hs::TLSConfig chosen = identity.ConfigForPeer({}).Config;
    chosen.NextProtos = protos;
    return std::optional(std::move(chosen));
  };
  return config;
}

hs::TLSConfig ClientTLS(std::vector<std::string> protos) {
  hs::TLSConfig config = NewIdentity().ConfigForPeer({}).Config;
  config.NextProtos = std::move(protos);
  return config;
}

// The application error a connection ended with, once it has ended.
std::optional<::quic::qerr::ApplicationError> EndedWith(::quic::Connection& conn) {
  const base::Context ctx = conn.Context();
  if (!ctx.DoneEvent()->WaitFor(kWatchdog)) return std::nullopt;
  const base::Error cause = ctx.Cause();
  const auto* app = cause.As<::quic::qerr::ApplicationError>();
  if (app == nullptr) return std::nullopt;
  return *app;
}

class QUICSocketManagerTest : public ::testing::Test {
 protected:
  QUICSocketManagerTest() {
    // Both collectors have armed their tickers.
    EXPECT_TRUE(clock_.AwaitTimers(2, kWatchdog));
  }

  // Moves the clock by `d` and waits for the collector rounds that fall due on the way.
  void Advance(base::Duration d) {
    const uint64_t rounds = 2 * ((clock_.Now() - start_ + d) / kGarbageCollectInterval -
                                 (clock_.Now() - start_) / kGarbageCollectInterval);
    const uint64_t before = manager_->Sweeps();
    clock_.Advance(d);
    const base::Time until = base::RealClock().Now() + kWatchdog;
    while (manager_->Sweeps() < before + rounds && base::RealClock().Now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(manager_->Sweeps(), before + rounds);
  }

  // The port a dial towards loopback would leave from.
  uint16_t DialPort(const void* association = nullptr) {
    auto t = manager_->TransportWithAssociationForDial(association, "udp4", Loopback(9));
    EXPECT_TRUE(t.has_value()) << t.error().Message();
    if (!t) return 0;
    (*t)->DecreaseCount();
    return (*t)->LocalAddr().Port();
  }

  base::ManualClock clock_;
  const base::Time start_ = clock_.Now();
  std::vector<uint16_t> opened_;
  std::shared_ptr<ConnManager> manager_ = testing::NewTestConnManager(
      {withClock(clock_), withListenUDP([this](std::string_view network, const base::Endpoint& at) {
         auto conn = defaultListenUDP(network, at);
         if (conn) opened_.push_back((*conn)->LocalAddr().Port());
         return conn;
       })});
  const hs::TLSConfig libp2p_ = ServerTLS({"libp2p"});
  const hs::TLSConfig h3_ = ServerTLS({"h3"});
};

TEST_F(QUICSocketManagerTest, ListensOnTheAnyAddressGetASocketEachUnderTheBoundPort) {
  auto a = manager_->ListenQUIC(AnyAddr(0), libp2p_, nullptr);
  auto b = manager_->ListenQUIC(AnyAddr(0), libp2p_, nullptr);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_NE((*a)->Addr().Port(), 0);
  EXPECT_NE((*a)->Addr().Port(), (*b)->Addr().Port());
  EXPECT_EQ((*a)->Multiaddrs(), std::vector{AnyAddr((*a)->Addr().Port())});
  EXPECT_EQ(opened_.size(), 2u);
}

// Two protocols share one socket; it stays while either listens and goes at the first collector
// round more than 10 s after the last one let go.
TEST_F(QUICSocketManagerTest, ProtocolsShareASocketUntilTheCollectorTakesIt) {
  auto libp2p = manager_->ListenQUIC(AnyAddr(0), libp2p_, nullptr);
  ASSERT_TRUE(libp2p.has_value()) << libp2p.error().Message();
  const uint16_t port = (*libp2p)->Addr().Port();
  auto h3 = manager_->ListenQUIC(AnyAddr(port), h3_, nullptr);
  ASSERT_TRUE(h3.has_value()) << h3.error().Message();
  EXPECT_EQ(opened_.size(), 1u);

  ASSERT_TRUE((*libp2p)->Close().has_value());
  Advance(60s);
  EXPECT_FALSE(PortFree(port));
  EXPECT_EQ(DialPort(), port);

  // Released 5 s before a round: that round keeps it, the next takes it.
  Advance(25s);
  ASSERT_TRUE((*h3)->Close().has_value());
  Advance(5s);
  EXPECT_FALSE(PortFree(port));
  Advance(30s);
  EXPECT_TRUE(PortFree(port));
}

TEST_F(QUICSocketManagerTest, DialsLeaveFromListeningSocketsAndListensAdoptDialSockets) {
  // Dial first: a socket of its own, which a later listen on port 0 takes over.
  const uint16_t dialled = DialPort();
  ASSERT_NE(dialled, 0);
  EXPECT_EQ(DialPort(), dialled);
  auto adopted = manager_->ListenQUIC(AnyAddr(0), libp2p_, nullptr);
  ASSERT_TRUE(adopted.has_value()) << adopted.error().Message();
  EXPECT_EQ((*adopted)->Addr().Port(), dialled);
  EXPECT_EQ(opened_.size(), 1u);

  // With two listening sockets an associated dial picks the one its association listens on.
  const int association = 0;
  auto associated = manager_->ListenQUICAndAssociate(&association, AnyAddr(0), h3_, nullptr);
  ASSERT_TRUE(associated.has_value()) << associated.error().Message();
  EXPECT_EQ(DialPort(&association), (*associated)->Addr().Port());
  // A second protocol on the first socket with the association: both now qualify.
  auto also = manager_->ListenQUICAndAssociate(&association, AnyAddr(dialled), h3_, nullptr);
  ASSERT_TRUE(also.has_value()) << also.error().Message();
  const uint16_t either = DialPort(&association);
  EXPECT_TRUE(either == dialled || either == (*associated)->Addr().Port()) << either;

  EXPECT_EQ(manager_->TransportForDial("udp5", Loopback(9)).error().Message(),
            "invalid network: must be either udp4 or udp6");
  EXPECT_EQ(
      manager_->DialQUIC(base::Background(), Addr("/ip4/127.0.0.1/udp/9/quic"), libp2p_, nullptr)
          .error()
          .Message(),
      "unknown QUIC version");
}

// Refused protocols hold nothing: the socket goes with its one listener.
TEST_F(QUICSocketManagerTest, RefusedProtocolsLeaveNoReferenceBehind) {
  hs::TLSConfig no_alpn = libp2p_;
  no_alpn.NextProtos.clear();
  auto refused = manager_->ListenQUIC(AnyAddr(0), no_alpn, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "no ALPN found in tls.Config");
  ASSERT_EQ(opened_.size(), 1u);
  const uint16_t refused_port = opened_[0];

  auto first = manager_->ListenQUIC(AnyAddr(0), libp2p_, nullptr);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  const uint16_t port = (*first)->Addr().Port();
  hs::TLSConfig both = ServerTLS({"h3", "libp2p"});
  auto twice = manager_->ListenQUIC(AnyAddr(port), both, nullptr);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().Message(), "already listening for protocol libp2p");
  // Nothing of the refused settings was registered: h3 alone is still free.
  auto h3 = manager_->ListenQUIC(AnyAddr(port), h3_, nullptr);
  ASSERT_TRUE(h3.has_value()) << h3.error().Message();

  // The first listener keeps working.
  auto client = testing::NewTestConnManager();
  auto c = client->DialQUIC(base::WithTimeout(base::Background(), kWatchdog).first,
                            *ToQuicMultiaddr(Loopback(port), ::quic::protocol::kVersion1),
                            ClientTLS({"libp2p"}), nullptr);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  auto accepted = (*first)->Accept(base::WithTimeout(base::Background(), kWatchdog).first);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().Message();

  ASSERT_TRUE((*first)->Close().has_value());
  ASSERT_TRUE((*h3)->Close().has_value());
  Advance(30s);
  EXPECT_TRUE(PortFree(refused_port));
  EXPECT_TRUE(PortFree(port));
}

TEST_F(QUICSocketManagerTest, SharedNonQUICPacketConnReadsBesideQUIC) {
  EXPECT_EQ(manager_->SharedNonQUICPacketConn("udp4", Loopback(0)).error().Message(),
            "expected to be able to share with a QUIC listener, but no QUIC listener found. The "
            "QUIC listener should start first");
  auto ln = manager_->ListenQUIC(Addr("/ip4/127.0.0.1/udp/0/quic-v1"), libp2p_, nullptr);
  ASSERT_TRUE(ln.has_value()) << ln.error().Message();
  const base::Endpoint at = (*ln)->Addr();
  auto pc = manager_->SharedNonQUICPacketConn("udp4", at);
  ASSERT_TRUE(pc.has_value()) << pc.error().Message();
  EXPECT_EQ((*pc)->LocalAddr(), at);

  // A live QUIC connection on the same socket.
  auto client = testing::NewTestConnManager();
  auto c = client->DialQUIC(base::WithTimeout(base::Background(), kWatchdog).first,
                            *ToQuicMultiaddr(at, ::quic::protocol::kVersion1),
                            ClientTLS({"libp2p"}), nullptr);
  ASSERT_TRUE(c.has_value()) << c.error().Message();

  auto peer = ::quic::UdpSocket::Listen(Loopback(0));
  ASSERT_TRUE(peer.has_value());
  std::array<uint8_t, 64> buf{};
  base::Endpoint from;
  // A deadline in the past fails the read at once; none lets it wait again.
  ASSERT_TRUE((*pc)->SetReadDeadline(clock_.Now() - 1s).has_value());
  EXPECT_FALSE((*pc)->ReadFrom(buf, from).has_value());
  ASSERT_TRUE((*pc)->SetReadDeadline(base::Time::max()).has_value());
  const std::array<uint8_t, 4> stun{0x00, 0x01, 0x02, 0x03};
  ASSERT_TRUE((*peer)->WriteTo(stun, at).has_value());
  auto n = (*pc)->ReadFrom(buf, from);
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(std::vector(buf.begin(), buf.begin() + *n), std::vector(stun.begin(), stun.end()));
  EXPECT_EQ(from, (*peer)->LocalAddr());
  // Writes leave from the shared port.
  ASSERT_TRUE((*pc)->WriteTo(stun, (*peer)->LocalAddr()).has_value());
  auto back = (*peer)->ReadFrom(buf, from);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(from, at);

  // Close ends a waiting read, and a second Close releases nothing more: once the listener
  // closes too, the socket goes.
  base::Task reader([&](const base::Context&) { EXPECT_FALSE((*pc)->ReadFrom(buf, from)); });
  ASSERT_TRUE((*pc)->Close().has_value());
  EXPECT_TRUE(reader.WaitFor(kWatchdog));
  ASSERT_TRUE((*pc)->Close().has_value());
  (void)(*c)->CloseWithError(0, "");
  ASSERT_TRUE((*ln)->Close().has_value());
  Advance(30s);
  EXPECT_TRUE(PortFree(at.Port()));
}

// One accept task hands connections to the queue of their ALPN: a full queue turns only its own
// protocol's connections away, and a closing protocol listener closes what it still queues.
TEST_F(QUICSocketManagerTest, AcceptedConnectionsGoToTheQueueOfTheirALPN) {
  auto libp2p = manager_->ListenQUIC(Addr("/ip4/127.0.0.1/udp/0/quic-v1"), libp2p_, nullptr);
  ASSERT_TRUE(libp2p.has_value()) << libp2p.error().Message();
  const multiaddr::Multiaddr at = (*libp2p)->Multiaddrs()[0];
  auto h3 = manager_->ListenQUIC(at, h3_, nullptr);
  ASSERT_TRUE(h3.has_value()) << h3.error().Message();
  auto client = testing::NewTestConnManager();
  auto dial = [&](std::vector<std::string> protos) {
    return client->DialQUIC(base::WithTimeout(base::Background(), kWatchdog).first, at,
                            ClientTLS(std::move(protos)), nullptr);
  };

  std::vector<std::shared_ptr<::quic::Connection>> queued;
  for (size_t i = 0; i < kAcceptQueueLength; ++i) {
    auto c = dial({"libp2p"});
    ASSERT_TRUE(c.has_value()) << i << ": " << c.error().Message();
    queued.push_back(*c);
  }
  auto turned_away = dial({"libp2p"});
  ASSERT_TRUE(turned_away.has_value()) << turned_away.error().Message();
  auto full = EndedWith(**turned_away);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->ErrorCode, kQueueFullErrorCode);
  EXPECT_EQ(full->ErrorMessage, "queue full");

  // The client's order decides between offered protocols.
  auto other = dial({"x", "h3", "libp2p"});
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  auto accepted = (*h3)->Accept(base::WithTimeout(base::Background(), kWatchdog).first);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().Message();
  EXPECT_EQ((*accepted)->ConnectionState().TLS.NegotiatedProtocol, "h3");

  // Only protocols nobody listens for: the handshake fails (the text is the server's own).
  EXPECT_FALSE(dial({"x", "y"}).has_value());

  ASSERT_TRUE((*libp2p)->Close().has_value());
  for (const auto& c : queued) {
    auto closing = EndedWith(*c);
    ASSERT_TRUE(closing.has_value());
    EXPECT_EQ(closing->ErrorCode, kClosingErrorCode);
    EXPECT_EQ(closing->ErrorMessage, "closing");
  }
  EXPECT_TRUE((*libp2p)->Close().has_value());
  EXPECT_TRUE((*libp2p)->Accept(base::Background()).error().Is(network::ErrListenerClosed));

  // Once the socket's listener stops, the other protocol reads as closed without its own Close.
  ASSERT_TRUE(manager_->Close().has_value());
  auto after = (*h3)->Accept(base::WithTimeout(base::Background(), kWatchdog).first);
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().Is(network::ErrListenerClosed)) << after.error().Message();
}

// Listens, closes and dials from several tasks at once, then the manager closes under them.
TEST_F(QUICSocketManagerTest, ConcurrentListensClosesAndDialsStaySound) {
  auto shared = manager_->ListenQUIC(AnyAddr(0), libp2p_, nullptr);
  ASSERT_TRUE(shared.has_value()) << shared.error().Message();
  const uint16_t port = (*shared)->Addr().Port();
  std::vector<std::unique_ptr<base::Task>> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.push_back(std::make_unique<base::Task>([&, i](const base::Context&) {
      const hs::TLSConfig own = ServerTLS({"p" + std::to_string(i)});
      for (int round = 0; round < 20; ++round) {
        auto ln = manager_->ListenQUIC(AnyAddr(round % 2 == 0 ? port : 0), own, nullptr);
        if (ln) (void)(*ln)->Close();
        auto t = manager_->TransportForDial("udp4", Loopback(9));
        if (t) (*t)->DecreaseCount();
      }
    }));
  }
  for (auto& task : tasks) task->Join();
  // The first listener still accepts on its socket.
  auto client = testing::NewTestConnManager();
  auto c = client->DialQUIC(base::WithTimeout(base::Background(), kWatchdog).first,
                            *ToQuicMultiaddr(Loopback(port), ::quic::protocol::kVersion1),
                            ClientTLS({"libp2p"}), nullptr);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_TRUE((*shared)->Accept(base::WithTimeout(base::Background(), kWatchdog).first));
  ASSERT_TRUE(manager_->Close().has_value());
  EXPECT_TRUE(manager_->Close().has_value());
  EXPECT_FALSE(manager_->ListenQUIC(AnyAddr(0), libp2p_, nullptr).has_value());
  EXPECT_FALSE(manager_->TransportForDial("udp4", Loopback(9)).has_value());
  EXPECT_TRUE(PortFree(port));
}

}  // namespace
}  // namespace p2p::quicreuse
