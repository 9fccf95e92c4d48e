// Swarm connections over real QUIC between this process (the dialler) and the peer program (the
// listener) on loopback. Real time is used only as a watchdog.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include "base/full_io.h"
#include "base/sync.h"
#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/core/network/errors.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/p2p/host/eventbus/basic.h"
#include "p2p-stack/p2p/host/peerstore/pstoremem/peerstore.h"
#include "p2p-stack/p2p/net/swarm/swarm.h"
#include "p2p-stack/p2p/transport/quic/conn.h"
#include "p2p-stack/p2p/transport/quic/transport.h"
#include "p2p-stack/p2p/transport/quicreuse/testing/conn_manager.h"
#include "quic/datagram_errors.h"
#include "quic/quicvarint/io.h"
#include "tests/e2e/peer_process.h"

namespace p2p {
namespace {

using namespace std::chrono_literals;

// Bounds each single wait, not a whole test: a test that waits several times starts a new 30 s
// each time.
constexpr base::Duration kWatchdog = 30s;

// The dialling node of this process: a swarm with the QUIC transport on its own sockets.
struct Node {
  // Members initialise in declaration order, so the key exists before the ID derived from it, and
  // the bus and the peerstore are ready when the body builds the swarm. The body then adds the
  // QUIC transport, the only one this swarm gets to dial with.
  explicit Node(bool datagrams, ::quic::Config config = quicreuse::DefaultQUICConfig())
      : key(crypto::GenerateEd25519Key(crypto::SecureRandom)->priv),
        id(*peer::IDFromPrivateKey(*key)),
        sockets(quicreuse::testing::NewTestConnManager(
            {quicreuse::withQUICConfig(std::move(config))})) {
    swarm = *swarm::NewSwarm(id, peers, *bus);
    auto t =
        quic::NewTransport(key, sockets, {}, nullptr, nullptr, {quic::WithDatagrams(datagrams)});
    EXPECT_TRUE(t.has_value()) << t.error().Message();
    EXPECT_TRUE(swarm->AddTransport(*t).has_value());
    auto notifiee = std::make_shared<network::NotifyBundle>();
    notifiee->DisconnectedF = [this](network::Network&, const std::shared_ptr<network::Conn>&) {
      std::lock_guard lock(mu);
      // A promise can be set only once and a second set_value throws, so the flag lets the first
      // disconnection through and ignores later ones.
      if (!disconnected_set) {
        disconnected_set = true;
        disconnected.set_value();
      }
    };
    swarm->Notify(notifiee);
  }
  // The swarm closes before the sockets its transport runs on. Both close in the destructor body,
  // while the members are still alive, because DisconnectedF holds a bare `this` and may use mu
  // and the promise during the close.
  ~Node() {
    (void)swarm->Close();
    (void)sockets->Close();
  }

  base::Result<std::shared_ptr<network::Conn>> Dial(const std::string& peer_id,
                                                    const std::string& address) {
    auto p = peer::Decode(peer_id);
    if (!p) return std::unexpected(p.error());
    // One hour outlasts the 30 s dial, so the address cannot expire while DialPeer needs it.
    peers->AddAddr(*p, *multiaddr::Multiaddr::Parse(address), base::hours(1));
    return swarm->DialPeer(base::WithTimeout(base::Background(), kWatchdog).first, *p);
  }

  crypto::PrivKeyPtr key;
  peer::ID id;
  std::shared_ptr<event::Bus> bus = eventbus::NewBus();
  std::shared_ptr<peerstore::Peerstore> peers = pstoremem::NewPeerstore().value();
  std::shared_ptr<quicreuse::ConnManager> sockets;
  std::shared_ptr<swarm::Swarm> swarm;
  base::Mutex mu;
  bool disconnected_set = false;
  std::promise<void> disconnected;
};

class QUICTwoProcessTest : public ::testing::Test {
 protected:
  // Each test gets its own peer program. A failed ASSERT here makes googletest skip the test body,
  // so the bodies use peer_ without a null check.
  void SetUp() override {
    auto p = e2e::PeerProcess::Start(ZERLA_P2P_PEER, {"listen"});
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    peer_ = std::move(*p);
  }

  // ASSERT macros need a void function, so a failed dial is recorded with EXPECT and returned as
  // null; the caller must check for that before using the connection.
  std::shared_ptr<network::Conn> Connect(Node& node) {
    auto c = node.Dial(peer_->PeerID(), peer_->Address());
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c.value_or(nullptr);
  }

  // The connection and its datagram side (null when it has none).
  std::pair<std::shared_ptr<network::Conn>, network::DatagramConn*> ConnectForDatagrams(
      Node& node) {
    auto c = Connect(node);
    // A dynamic_cast of null is null, so one check of this pointer covers a failed dial too. It
    // owns nothing and is valid only while the shared_ptr returned beside it is held.
    auto* d = dynamic_cast<network::DatagramConn*>(c.get());
    return {std::move(c), d};
  }

  std::unique_ptr<e2e::PeerProcess> peer_;
};

// Repeatable bytes from an xorshift generator: the same size and seed give the same data, so an
// echo can be compared with what was sent. The + 1 matters for seed 0, since a zero state would
// stay zero. There x starts at 1, becomes 0x2001, 0x2041 and 0x40822041 in the first round, and
// the first byte is 0x41.
base::Bytes Pattern(size_t size, uint64_t seed) {
  base::Bytes b(size);
  uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
  for (uint8_t& v : b) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    v = static_cast<uint8_t>(x);
  }
  return b;
}

// A datagram of `size` bytes is refused with the connection's current limit.
void ExpectTooLarge(network::DatagramConn& d, size_t size, int64_t limit) {
  auto sent = d.SendDatagram(Pattern(size, size));
  ASSERT_FALSE(sent.has_value());
  // The limit is read from the typed error and not from MaxDatagramSize(), which can be larger:
  // 1280 against 1254 in the test without path MTU discovery.
  const auto* e = sent.error().As<::quic::DatagramTooLargeError>();
  ASSERT_NE(e, nullptr) << sent.error().Message();
  EXPECT_EQ(e->MaxDatagramPayloadSize, limit);
}

// The peer ends its side right after the echo; reading that end also lets the stream finish
// without a STOP_SENDING.
bool ReadsEnd(network::MuxedStream& s, uint8_t& scratch) {
  // A byte that arrives, or a failure other than end of stream, gives false, so a reset does not
  // pass for a clean end.
  auto n = s.Read(std::span(&scratch, 1));
  return !n && n.error().Is(::quic::quicvarint::ErrEOF());
}

TEST_F(QUICTwoProcessTest, BothSidesSeeOneVerifiedQUICConnection) {
  Node node(true);
  auto c = Connect(node);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->RemotePeer().String(), peer_->PeerID());
  EXPECT_EQ(c->ConnState().Transport, "quic-v1");
  EXPECT_EQ(node.swarm->Connectedness(c->RemotePeer()), network::Connectedness::Connected);
  EXPECT_EQ(node.swarm->Conns().size(), 1u);
  // The checks above cover the identity this node saw; the peer's line covers the one the listener
  // saw for this node.
  auto seen = peer_->WaitFor("connected ", kWatchdog);
  ASSERT_TRUE(seen.has_value()) << seen.error().Message();
  EXPECT_EQ(*seen, "connected " + node.id.String() + " quic-v1");
}

TEST_F(QUICTwoProcessTest, AWrongExpectedPeerFailsWithTheMismatchAndLeavesNoConnection) {
  Node node(true);
  Node stranger(true);
  // The stranger only supplies a valid ID that is not the peer's. Filing the real peer's address
  // under it makes the dial reach a live listener that proves another identity.
  node.peers->AddAddr(stranger.id, *multiaddr::Multiaddr::Parse(peer_->Address()), base::hours(1));
  auto c =
      node.swarm->DialPeer(base::WithTimeout(base::Background(), kWatchdog).first, stranger.id);
  ASSERT_FALSE(c.has_value());
  const auto* mismatch = c.error().As<network::ErrPeerIDMismatch>();
  ASSERT_NE(mismatch, nullptr) << c.error().Message();
  EXPECT_EQ(mismatch->Expected, stranger.id);
  EXPECT_EQ(mismatch->Actual.String(), peer_->PeerID());
  EXPECT_EQ(node.swarm->Connectedness(stranger.id), network::Connectedness::NotConnected);
  // The identity that did answer must not count as connected either.
  EXPECT_EQ(node.swarm->Connectedness(*peer::Decode(peer_->PeerID())),
            network::Connectedness::NotConnected);
  EXPECT_TRUE(node.swarm->Conns().empty());
}

TEST_F(QUICTwoProcessTest, SixteenStreamsEchoOneMebibyteEach) {
  Node node(true);
  auto c = Connect(node);
  ASSERT_NE(c, nullptr);
  constexpr size_t kSize = 1 << 20;
  std::vector<std::thread> readers;
  std::vector<std::thread> writers;
  // Sized before the threads start, so the references they hold stay valid. Each reader writes
  // only its own element, and the elements are read after the joins.
  std::vector<std::string> failures(16);
  for (size_t i = 0; i < 16; ++i) {
    auto s = c->NewStream(base::WithTimeout(base::Background(), kWatchdog).first);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    std::shared_ptr<network::Stream> stream = *s;
    // Seed i gives each stream different bytes, so data crossing between streams would show up as
    // a difference.
    const base::Bytes sent = Pattern(kSize, i);
    // Writing and reading have separate threads because the echo comes back while data still goes
    // out; one thread that wrote everything first could stall on flow control.
    writers.emplace_back([stream, sent] {
      if (base::WriteFull(*stream, sent)) (void)stream->CloseWrite();
    });
    readers.emplace_back([stream, sent, &failure = failures[i]] {
      base::Bytes got(kSize);
      if (auto r = base::ReadFull(*stream, got); !r) {
        failure = r.error().Message();
      } else if (got != sent) {
        failure = "echo differs";
      } else if (uint8_t extra = 0; !ReadsEnd(*stream, extra)) {
        failure = "echo runs past what was sent";
      }
      (void)stream->Close();
    });
  }
  for (auto& t : writers) t.join();
  for (auto& t : readers) t.join();
  for (size_t i = 0; i < failures.size(); ++i) EXPECT_EQ(failures[i], "") << "stream " << i;
}

TEST_F(QUICTwoProcessTest, AThousandDatagramsGoEachWayIntact) {
  Node node(true);
  auto [c, d] = ConnectForDatagrams(node);
  ASSERT_NE(d, nullptr);
  // One at a time, so that none is lost to a full queue: each is echoed before the next.
  for (uint64_t i = 0; i < 1000; ++i) {
    // 1200 bytes is below the 1254 that fit without path MTU discovery, so no send depends on
    // probing. The seed changes each round, so a stale echo cannot match. QUIC does not resend
    // datagrams: a lost one shows as a timeout in ReceiveDatagram.
    const base::Bytes sent = Pattern(1200, i);
    ASSERT_TRUE(d->SendDatagram(sent).has_value()) << i;
    auto got = d->ReceiveDatagram(base::WithTimeout(base::Background(), kWatchdog).first);
    ASSERT_TRUE(got.has_value()) << i << ": " << got.error().Message();
    ASSERT_EQ(*got, sent) << i;
  }
}

TEST_F(QUICTwoProcessTest, WithoutPathMTUDiscoveryTheDatagramLimitIs1254) {
  ::quic::Config config = quicreuse::DefaultQUICConfig();
  config.DisablePathMTUDiscovery = true;
  Node node(true, config);
  auto [c, d] = ConnectForDatagrams(node);
  ASSERT_NE(d, nullptr);
  // This value is not the payload limit: SendDatagram already refuses 1255 bytes, as checked
  // below.
  EXPECT_EQ(d->MaxDatagramSize(), 1280);

  const base::Bytes fits = Pattern(1254, 1);
  ASSERT_TRUE(d->SendDatagram(fits).has_value());
  auto got = d->ReceiveDatagram(base::WithTimeout(base::Background(), kWatchdog).first);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, fits);

  ExpectTooLarge(*d, 1255, 1254);
}

TEST_F(QUICTwoProcessTest, WithPathMTUDiscoveryTheDatagramLimitReaches1404) {
  Node node(true);
  auto [c, d] = ConnectForDatagrams(node);
  ASSERT_NE(d, nullptr);
  // Echoed traffic keeps the connection busy while discovery probes; the watchdog bounds it.
  const auto watchdog = std::chrono::steady_clock::now() + kWatchdog;
  const base::Bytes largest = Pattern(1404, 4);
  for (uint64_t i = 0;; ++i) {
    ASSERT_LT(std::chrono::steady_clock::now(), watchdog) << "discovery did not settle";
    // A refusal here only means that the limit has not grown far enough yet; the small round trip
    // below then paces the next attempt.
    if (auto r = d->SendDatagram(largest); r) break;
    const base::Bytes small = Pattern(64, i);
    ASSERT_TRUE(d->SendDatagram(small).has_value());
    auto got = d->ReceiveDatagram(base::WithTimeout(base::Background(), kWatchdog).first);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
  }
  // Pins the limit from above: had discovery gone past 1404, this send would succeed and the check
  // would fail.
  ExpectTooLarge(*d, 1405, 1404);
}

TEST_F(QUICTwoProcessTest, WithoutDatagramsTheConnectionRefusesThem) {
  Node node(false);
  auto [c, d] = ConnectForDatagrams(node);
  // The connection still offers the datagram interface when datagrams are off; only the zero size
  // and the send error tell.
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->MaxDatagramSize(), 0);
  auto sent = d->SendDatagram(Pattern(10, 1));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Message(), "datagrams not supported");
}

TEST_F(QUICTwoProcessTest, AStreamResetWithCode7FailsThePeersRead) {
  Node node(true);
  auto c = Connect(node);
  ASSERT_NE(c, nullptr);
  auto s = c->NewStream(base::WithTimeout(base::Background(), kWatchdog).first);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  const base::Bytes hello = Pattern(64, 3);
  ASSERT_TRUE(base::WriteFull(**s, hello).has_value());
  base::Bytes echoed(64);
  // The echo proves the peer's handler reads the stream when the reset arrives.
  ASSERT_TRUE(base::ReadFull(**s, echoed).has_value());
  ASSERT_TRUE((*s)->ResetWithError(7).has_value());
  auto seen = peer_->WaitFor("stream-error ", kWatchdog);
  ASSERT_TRUE(seen.has_value()) << seen.error().Message();
  // Remote is true because the text is the peer's view, and for the peer the reset came from the
  // other side.
  const network::StreamError expected{.ErrorCode = 7, .Remote = true};
  // The peer's text goes on with the QUIC layer's own cause.
  EXPECT_TRUE(seen->starts_with("stream-error " + expected.Error() + ": ")) << *seen;
}

TEST_F(QUICTwoProcessTest, CloseWithErrorReachesThePeerAndDropsTheConnection) {
  Node node(true);
  auto c = Connect(node);
  ASSERT_NE(c, nullptr);
  // Unwraps the swarm's connection to reach the QUIC one, whose AcceptStream error is checked
  // directly.
  auto* sc = dynamic_cast<swarm::Conn*>(c.get());
  ASSERT_NE(sc, nullptr);
  auto* qc = dynamic_cast<quic::conn*>(&sc->transportConn());
  ASSERT_NE(qc, nullptr);
  // The dial can return before the peer has reported its side, so wait until it has a connection
  // to close.
  ASSERT_TRUE(peer_->WaitFor("connected ", kWatchdog).has_value());

  ASSERT_TRUE(peer_->Command("close 0x1007").has_value());
  // Serves as the wait for the close: no inbound stream is expected, so the call should end with
  // the connection's error, carrying the code from the command.
  auto accepted = qc->AcceptStream();
  ASSERT_FALSE(accepted.has_value());
  const network::ConnError expected{.Remote = true, .ErrorCode = 0x1007};
  EXPECT_TRUE(network::IsConnError(accepted.error(), expected)) << accepted.error().Message();
  // AcceptStream failing does not show that the swarm has dropped the connection, so wait for its
  // notification before checking Connectedness.
  ASSERT_EQ(node.disconnected.get_future().wait_for(kWatchdog), std::future_status::ready);
  EXPECT_EQ(node.swarm->Connectedness(c->RemotePeer()), network::Connectedness::NotConnected);
  auto seen = peer_->WaitFor("disconnected ", kWatchdog);
  ASSERT_TRUE(seen.has_value()) << seen.error().Message();
  EXPECT_EQ(*seen, "disconnected " + node.id.String());
}

}  // namespace
}  // namespace p2p
