/*
 * Tests the upgrader with a plaintext security transport and yamux, first over loopback TCP and
 * socket pairs, then through a listener fed by hand. The direct tests run the two ends at once,
 * because each waits for the other's messages, and cover success, refusals and private network
 * keys. The listener tests use a manual clock and counters to bring the accept queue into a known
 * state before they let time pass or close it. Enforced private networks depend on the
 * environment, so that test is run in a child process.
 */
#include "p2p-stack/p2p/net/upgrader/upgrader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/testing/command.h"
#include "base/testing/eventually.h"
#include "p2p-stack/core/network/errors.h"
#include "p2p-stack/core/network/testing/socket_conn.h"
#include "p2p-stack/log/testing/log_capture.h"
#include "p2p-stack/p2p/muxer/yamux/transport.h"
#include "p2p-stack/p2p/net/upgrader/testing/plaintext_transport.h"
#include "p2p-stack/p2p/net/upgrader/testing/tcp.h"

namespace p2p::upgrader {
namespace {

using namespace std::chrono_literals;
using network::Direction;
using network::testing::SocketConnPair;
using testing::NullTransport;
using testing::PlaintextTransport;

constexpr const char* kSecurity = "/insecure-test";

// The ID is simply the bytes of the name, with no key behind it. Equal names give equal IDs, so a
// test can build the expected ID again wherever it needs it.
peer::ID PeerNamed(std::string_view name) {
  return peer::ID::FromBytes(
      base::ByteSpan(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
}

std::shared_ptr<upgrader> MakeUpgrader(const peer::ID& self, std::string security = kSecurity,
                                       std::string early_muxer = {},
                                       std::optional<network::PSK> psk = std::nullopt,
                                       std::vector<Option> opts = {}) {
  // Leaves out the gater and the resource manager; New puts the null resource manager in its
  // place. An empty early_muxer means that the multiplexer is negotiated after the security step.
  auto u = New({std::make_shared<PlaintextTransport>(self, security, early_muxer)},
               {{yamux::kID, yamux::DefaultTransport()}}, std::move(psk), nullptr, nullptr,
               std::move(opts));
  EXPECT_TRUE(u.has_value());
  return *u;
}

using base::testing::Eventually;

// Sends four bytes one way and two back over a single stream. A failed ASSERT leaves just this
// helper, so the calling test is marked as failed but goes on.
void ExpectStreamCarriesData(network::CapableConn& from, network::CapableConn& to) {
  auto out = from.OpenStream(base::Background());
  ASSERT_TRUE(out.has_value()) << out.error();
  base::Bytes ping = {'p', 'i', 'n', 'g'};
  ASSERT_TRUE((*out)->Write(ping).has_value());
  auto in = to.AcceptStream();
  ASSERT_TRUE(in.has_value()) << in.error();
  base::Bytes got(4);
  ASSERT_EQ((*in)->Read(got).value_or(0), 4u);
  EXPECT_EQ(got, ping);
  ASSERT_TRUE((*in)->Write(std::span(ping).first(2)).has_value());
  // The buffer has room for four bytes, so a count of two shows that the reply alone was read.
  ASSERT_EQ((*out)->Read(got).value_or(0), 2u);
}

struct TcpCase {
  const char* name;
  // Empty for multistream negotiation, otherwise the multiplexer chosen during the security step.
  std::string early_muxer;
};

class UpgraderTcpTest : public ::testing::TestWithParam<TcpCase> {};

TEST_P(UpgraderTcpTest, InboundAndOutboundOverLoopback) {
  NullTransport transport;
  auto server_id = PeerNamed("server");
  auto client_id = PeerNamed("client");
  auto server = MakeUpgrader(server_id, kSecurity, GetParam().early_muxer);
  auto client = MakeUpgrader(client_id, kSecurity, GetParam().early_muxer);
  auto raw_listener = testing::ListenTcp().value();
  auto listener = server->UpgradeListener(transport, raw_listener);
  // rfind with position 0 is a prefix test. The port is left out because the kernel picks it.
  EXPECT_EQ(listener->Multiaddr().String().rfind("/ip4/127.0.0.1/tcp/", 0), 0u);

  auto raw = testing::DialTcp(raw_listener->Addr()).value();
  // The listener's end is upgraded in the background, which is why one thread can first dial and
  // upgrade and then call Accept.
  auto out = client->Upgrade(base::Background(), transport, raw, Direction::DirOutbound, server_id,
                             nullptr);
  ASSERT_TRUE(out.has_value()) << out.error();
  auto in = listener->Accept();
  ASSERT_TRUE(in.has_value()) << in.error();

  for (auto* conn : {out->get(), in->get()}) {
    auto state = conn->ConnState();
    EXPECT_EQ(state.Transport, "tcp");
    EXPECT_EQ(state.Security, kSecurity);
    EXPECT_EQ(state.StreamMultiplexer, yamux::kID);
    // The early flag must be set exactly in the case that names a multiplexer.
    EXPECT_EQ(state.UsedEarlyMuxerNegotiation, !GetParam().early_muxer.empty());
  }
  EXPECT_EQ((*out)->RemotePeer(), server_id);
  EXPECT_EQ((*in)->RemotePeer(), client_id);
  EXPECT_EQ((*in)->RemoteMultiaddr().String().rfind("/ip4/127.0.0.1/tcp/", 0), 0u);
  ExpectStreamCarriesData(**out, **in);
  ExpectStreamCarriesData(**in, **out);
  EXPECT_TRUE((*out)->Close().has_value());
  EXPECT_TRUE(listener->Close().has_value());
}

// A circuit is upgraded like a TCP stream, but it is no TCP connection to whoever counts them.
TEST(UpgraderTest, ACircuitTransportsConnectionIsNamedAsACircuit) {
  NullTransport tcp;
  // Only the client upgrades with the proxy transport. Both ends share one TCP connection, so the
  // different names below show that the name follows the transport passed to the upgrade, not the
  // connection.
  NullTransport circuit(/*proxy=*/true);
  auto server_id = PeerNamed("server");
  auto server = MakeUpgrader(server_id, kSecurity, "");
  auto client = MakeUpgrader(PeerNamed("client"), kSecurity, "");
  auto raw_listener = testing::ListenTcp().value();
  auto listener = server->UpgradeListener(tcp, raw_listener);
  auto raw = testing::DialTcp(raw_listener->Addr()).value();
  auto out =
      client->Upgrade(base::Background(), circuit, raw, Direction::DirOutbound, server_id, nullptr);
  ASSERT_TRUE(out.has_value()) << out.error();
  auto in = listener->Accept();
  ASSERT_TRUE(in.has_value()) << in.error();
  EXPECT_EQ((*out)->ConnState().Transport, "p2p-circuit");
  EXPECT_EQ((*in)->ConnState().Transport, "tcp");
  EXPECT_TRUE((*out)->Close().has_value());
  EXPECT_TRUE(listener->Close().has_value());
}

INSTANTIATE_TEST_SUITE_P(Muxer, UpgraderTcpTest,
                         ::testing::Values(TcpCase{"NegotiatedByMultistream", ""},
                                           TcpCase{"ChosenInHandshake", yamux::kID}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UpgraderTest, UnknownSecurityProtocolFails) {
  NullTransport transport;
  auto server = MakeUpgrader(PeerNamed("server"));
  auto client = MakeUpgrader(PeerNamed("client"), "/unknown-security");
  auto [a, b] = SocketConnPair();
  // The inbound end needs a thread of its own, as both ends must talk at once. Copying b gives the
  // task its own share of that end.
  auto inbound = std::async(std::launch::async, [&, b = b] {
    return server->Upgrade(base::Background(), transport, b, Direction::DirInbound, {}, nullptr);
  });
  auto out = client->Upgrade(base::Background(), transport, a, Direction::DirOutbound,
                             PeerNamed("server"), nullptr);
  ASSERT_FALSE(out.has_value());
  // The prefix tells at which step the upgrade failed; the cause follows it.
  EXPECT_EQ(out.error().Message().rfind("failed to negotiate security protocol: ", 0), 0u)
      << out.error();
  // The cause stays reachable through the added prefix, so callers can test for it.
  EXPECT_TRUE(out.error().Is(multistream::ErrNotSupported));
  // The failed client closes its end, which lets the waiting server finish with an error too;
  // get() also waits for that thread.
  EXPECT_FALSE(inbound.get().has_value());
}

// Refusals that happen before a byte is sent: the raw connection is closed and the peer reads
// nothing but the end.
TEST(UpgraderTest, EarlyRefusalsSendNothing) {
  struct Case {
    const char* name;
    peer::ID expected;
    std::optional<network::PSK> psk;
    std::string want;
  };
  // The first case stops at the empty peer ID. The second has a peer but a key of 31 bytes, one
  // short of the 32 required.
  const std::vector<Case> cases = {
      {"NilPeer", peer::ID(), std::nullopt, "nil peer"},
      {"ShortKey", PeerNamed("server"), network::PSK(31, 7),
       "failed to setup private network protector: expected 32 byte PSK"},
  };
  NullTransport transport;
  for (const auto& c : cases) {
    auto client = MakeUpgrader(PeerNamed("client"), kSecurity, "", c.psk);
    auto [a, b] = SocketConnPair();
    auto out = client->Upgrade(base::Background(), transport, a, Direction::DirOutbound, c.expected,
                               nullptr);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().Message(), c.want) << c.name;
    base::Bytes buf(1);
    // Nobody answers on b, so the upgrade has to fail by itself. An end of stream on the very
    // first read shows both that no byte was sent and that the connection was closed.
    auto r = b->Read(buf);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Is(base::kEOF)) << c.name << ": " << r.error();
  }
}

TEST(UpgraderTest, PrivateNetworkKeyProtectsTheWholeUpgrade) {
  NullTransport transport;
  // Both ends get the same 32-byte key, so the negotiation, the handshake and the streams all pass
  // through the protector.
  network::PSK key(32, 0x42);
  auto server = MakeUpgrader(PeerNamed("server"), kSecurity, "", key);
  auto client = MakeUpgrader(PeerNamed("client"), kSecurity, "", key);
  auto [a, b] = SocketConnPair();
  auto inbound = std::async(std::launch::async, [&, b = b] {
    return server->Upgrade(base::Background(), transport, b, Direction::DirInbound, {}, nullptr);
  });
  auto out = client->Upgrade(base::Background(), transport, a, Direction::DirOutbound,
                             PeerNamed("server"), nullptr);
  ASSERT_TRUE(out.has_value()) << out.error();
  auto in = inbound.get();
  ASSERT_TRUE(in.has_value()) << in.error();
  ExpectStreamCarriesData(**out, **in);
}

// Runs in a child whose environment forces private networks; skipped everywhere else.
TEST(UpgraderForcedPrivateNetworkTest, EveryUpgradeFails) {
  if (!network::ForcePrivateNetwork()) GTEST_SKIP() << "runs in a child process";
  NullTransport transport;
  auto u = MakeUpgrader(PeerNamed("self"));
  // The far end is never served: the refusal comes before any negotiation, in either direction.
  for (Direction dir : {Direction::DirInbound, Direction::DirOutbound}) {
    auto [a, b] = SocketConnPair();
    auto r = u->Upgrade(base::Background(), transport, a, dir, PeerNamed("peer"), nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(network::ErrNotInPrivateNetwork));
    EXPECT_EQ(r.error().Message(),
              "privnet: private network was not configured but is enforced by the environment");
  }
}

TEST(UpgraderTest, ForcedPrivateNetworkInAChildProcess) {
  // Starts this same test binary again with the filter set to one test. The variable is set for
  // the child alone, so the other tests here keep running without enforcement.
  auto out = base::testing::RunCommand(
      {"env", "LIBP2P_FORCE_PNET=1", std::filesystem::read_symlink("/proc/self/exe").string(),
       "--gtest_filter=UpgraderForcedPrivateNetworkTest.EveryUpgradeFails"});
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  // A skipped test doesn't make the child fail, so the output must both report one passed test and
  // not mention a skip.
  EXPECT_NE(out->find("[  PASSED  ] 1 test"), std::string::npos) << *out;
  EXPECT_EQ(out->find("SKIPPED"), std::string::npos) << *out;
}

// A raw listener fed by the test; Close makes Accept fail like a closed socket.
class QueueListener final : public network::RawListener {
 public:
  // Blocks until the test adds a connection or closes the queue, as a socket's accept would.
  base::Result<std::shared_ptr<network::RawConn>> Accept() override {
    auto conn = queue_.Pop(base::Background());
    if (!conn) return std::unexpected(base::Error("use of closed network connection"));
    // Counted when the listener takes the connection, which can be well before its upgrade starts.
    // The tests rely on that gap.
    ++accepted;
    return *conn;
  }
  network::NetAddr Addr() const override { return {"tcp", "127.0.0.1:4001"}; }
  base::Result<void> Close() override {
    queue_.Close();
    return {};
  }
  void Add(std::shared_ptr<network::RawConn> conn) { (void)queue_.TryPush(std::move(conn)); }

  std::atomic<int> accepted{0};

 private:
  // The largest test adds 17 connections, so 64 places keep TryPush in Add from finding the queue
  // full.
  base::Chan<std::shared_ptr<network::RawConn>> queue_{64};
};

class UpgraderListenerTest : public ::testing::Test {
 protected:
  // Starts an outbound upgrade of a new client against the listener.
  void StartClient(int i) {
    auto [a, b] = SocketConnPair();
    // The listener's end is queued here and the client's end is upgraded on another thread,
    // because that upgrade blocks until the listener answers.
    raw_->Add(b);
    clients_.emplace_back(std::async(std::launch::async, [this, i, a = a] {
      // A separate name for each client lets a test match an accepted connection to its client by
      // peer ID.
      auto up = MakeUpgrader(PeerNamed("client-" + std::to_string(i)));
      auto r = up->Upgrade(base::Background(), transport_, a, Direction::DirOutbound,
                           PeerNamed("server"), nullptr);
      // Lets a test wait for the client's side to finish without taking the result out of the
      // future.
      if (r) ++upgraded_;
      return r;
    }));
  }

  // The order of the members matters. The clock comes before the server that stores its address,
  // and the raw listener and server before the listener built from them. Destruction runs
  // backwards: the futures go first, and those from std::async wait for their threads, which still
  // use transport_ and upgraded_.
  NullTransport transport_;
  base::ManualClock clock_;
  std::shared_ptr<QueueListener> raw_ = std::make_shared<QueueListener>();
  std::shared_ptr<upgrader> server_ =
      MakeUpgrader(PeerNamed("server"), kSecurity, "", std::nullopt, {WithClock(clock_)});
  std::shared_ptr<network::Listener> listener_ = server_->UpgradeListener(transport_, raw_);
  std::atomic<int> upgraded_{0};
  std::vector<std::future<base::Result<std::shared_ptr<network::CapableConn>>>> clients_;
};

TEST_F(UpgraderListenerTest, UntakenConnectionsStopAcceptingAndAreDroppedAfterTheTimeout) {
  log::testing::LogCapture logs;
  // Starting one client at a time and waiting for it fills the listener's room step by step, so
  // the first 16 are known to be upgraded before the next one arrives.
  for (int i = 0; i < 16; ++i) {
    StartClient(i);
    ASSERT_TRUE(Eventually([&] { return upgraded_.load() == i + 1; }));
  }
  // The 17th is taken from the raw listener but waits for room before its upgrade starts.
  StartClient(16);
  ASSERT_TRUE(Eventually([&] { return raw_->accepted.load() == 17; }));
  // Seventeen taken but sixteen upgraded: the last one is held back by the limit.
  EXPECT_EQ(upgraded_.load(), 16);

  // Taking one connection frees a place, which lets the 17th upgrade run. That leaves 17 - 1 = 16
  // waiting.
  auto taken = listener_->Accept();
  ASSERT_TRUE(taken.has_value()) << taken.error();
  ASSERT_TRUE(Eventually([&] { return upgraded_.load() == 17; }));
  // The client's side of an upgrade can end before the listener's; a time-out that fired while
  // the listener still upgraded would end that upgrade instead of dropping a waiting connection.
  ASSERT_TRUE(Eventually([&] { return logs.Count("accepted connection") == 17; }));

  // Sixteen connections wait, each with its accept time-out armed.
  ASSERT_TRUE(clock_.AwaitTimers(16, 10s));
  // Equal to the upgrader's default accept time-out. The manual clock makes it pass at once.
  clock_.Advance(15s);
  int dropped = 0;
  for (auto& client : clients_) {
    if (client.wait_for(0s) != std::future_status::ready) continue;
    auto conn = client.get();
    // The connection taken above no longer waits in the listener, so its client is left out and 16
    // remain to be counted.
    if (!conn || (*conn)->LocalPeer() == (*taken)->RemotePeer()) continue;
    auto r = (*conn)->AcceptStream();
    ASSERT_FALSE(r.has_value());
    // The error must be marked as remote and carry this code, which shows that the listener's end
    // closed the session and not the client's own.
    EXPECT_TRUE(network::IsConnError(r.error(), {.Remote = true, .ErrorCode = 0x1002}))
        << r.error().Message();
    ++dropped;
  }
  EXPECT_EQ(dropped, 16);
  // The listener writes these lines on its own threads, possibly after the clients have seen the
  // close, so the count is polled.
  EXPECT_TRUE(Eventually(
      [&] { return logs.Count("listener dropped connection due to slow accept") == 16; }));
  EXPECT_TRUE(listener_->Close().has_value());
}

TEST_F(UpgraderListenerTest, CloseEndsUpgradesAndQueuedConnections) {
  StartClient(0);
  ASSERT_TRUE(Eventually([&] { return upgraded_.load() == 1; }));
  // This client never sends a byte, so the listener's upgrade of the other end stays stuck in its
  // negotiation.
  auto [silent, silent_peer] = SocketConnPair();
  raw_->Add(silent_peer);
  // Waits until the listener holds the silent connection; closing earlier could leave it in the
  // raw queue and test something else.
  ASSERT_TRUE(Eventually([&] { return raw_->accepted.load() == 2; }));

  ASSERT_TRUE(listener_->Close().has_value());
  auto queued = clients_[0].get();
  ASSERT_TRUE(queued.has_value());
  // The first client finished its upgrade but nobody accepted it on the listener. Closing the
  // listener must end that waiting session too.
  EXPECT_FALSE((*queued)->AcceptStream().has_value());
  // The upgrade in flight was interrupted by closing its connection.
  base::Bytes buf(256);
  base::Result<size_t> r = 0;
  // The listener's side may have sent some negotiation bytes before it was interrupted. They are
  // read and thrown away until the read fails, and that failure must be the end of the stream.
  while ((r = silent->Read(buf))) {
  }
  EXPECT_TRUE(r.error().Is(base::kEOF)) << r.error();

  auto accepted = listener_->Accept();
  ASSERT_FALSE(accepted.has_value());
  // Callers get the listener's own closed error, not the text that the raw listener's Accept
  // returned.
  EXPECT_TRUE(accepted.error().Is(network::ErrListenerClosed)) << accepted.error();
}

}  // namespace
}  // namespace p2p::upgrader
