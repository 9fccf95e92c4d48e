/*
 * Drives the shared listener manager with real loopback clients and checks which listener receives
 * each connection, or why it's closed. The fixture's manager runs on a manual clock, with a gater
 * and a resource manager that count calls and can be told to refuse. Listen opens a kind on an
 * address, and Deliver sends first bytes through to that kind's Accept. Log lines and scope counts
 * come from the manager's own threads, so tests wait for them with Eventually unless an earlier
 * step already fixes their order.
 */
#include "p2p-stack/p2p/transport/tcpreuse/conn_mgr.h"

#include <atomic>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/full_io.h"
#include "base/task.h"
#include "base/testing/assert_ok.h"
#include "base/testing/eventually.h"
#include "p2p-stack/core/network/errors.h"
#include "p2p-stack/core/network/net_addr.h"
#include "p2p-stack/log/testing/log_capture.h"
#include "p2p-stack/p2p/transport/tcpreuse/testing/counting_rcmgr.h"
#include "p2p-stack/p2p/transport/tcpreuse/testing/loopback.h"

namespace p2p::tcpreuse {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;
using testing::Bytes;
using testing::ClosedByPeer;
using testing::ConnectTo;
using ::testing::HasSubstr;

constexpr auto kMultistream = DemultiplexedConnType::MultistreamSelect;
constexpr auto kHTTP = DemultiplexedConnType::HTTP;
constexpr auto kTLS = DemultiplexedConnType::TLS;
// With port 0 the tests don't compete for a fixed port, yet listens on this same text within one
// manager share a socket.
constexpr const char* kLoopback = "/ip4/127.0.0.1/tcp/0";
// The first byte is the length of what follows: 18 characters and the newline make 19, or 0x13.
const std::string kMultistreamHeader = "\x13/multistream/1.0.0\n";
const std::string kGet = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
const std::string kClientHello = "\x16\x03\x01\x00\x05hello";

multiaddr::Multiaddr Must(std::string_view text) {
  auto addr = multiaddr::Multiaddr::Parse(text);
  EXPECT_TRUE(addr.has_value()) << text;
  return addr.value_or(multiaddr::Multiaddr());
}

uint16_t PortOf(const network::NetAddr& addr) {
  // Text that doesn't parse gives 0, a port that no bound socket reports.
  auto e = network::ParseHostPort(addr.Address);
  return e ? e->Port() : 0;
}

// One Accept on a task. Should the test fail while it still waits, leaving closes the listener,
// so that the task ends.
struct Accepting {
  explicit Accepting(std::shared_ptr<demultiplexedListener> l)
      : listener(std::move(l)), task([this](const base::Context&) { got = listener->Accept(); }) {}
  ~Accepting() {
    if (!task.IsFinished()) (void)listener->Close();
  }
  // The order of these members matters: the task starts as soon as it's constructed and uses the
  // two above it, and on destruction it goes first, while they still exist.
  std::shared_ptr<demultiplexedListener> listener;
  base::Result<std::shared_ptr<network::RawConn>> got = std::unexpected(base::Error("not yet"));
  base::Task task;
};

// The deadline turns missing bytes into a failure after ten seconds instead of a hang. It runs on
// real time, as socket deadlines don't follow the manual clock.
std::string ReadExactly(network::RawConn& conn, size_t n) {
  (void)conn.SetReadDeadline(base::Time::clock::now() + 10s);
  std::vector<uint8_t> buf(n);
  auto ok = base::ReadFull(conn, buf);
  EXPECT_TRUE(ok.has_value()) << ok.error();
  return {buf.begin(), buf.end()};
}

class SharedTcpListenerTest : public ::testing::Test {
 protected:
  std::shared_ptr<demultiplexedListener> Listen(std::string_view addr, DemultiplexedConnType kind) {
    auto l = mgr->DemultiplexedListen(Must(addr), kind);
    EXPECT_TRUE(l.has_value()) << l.error();
    // A refused listen gives null, which callers check before they use it.
    return l.value_or(nullptr);
  }

  // A client sends `sent`; the connection reaches `l`'s Accept with every byte of it.
  std::shared_ptr<network::RawConn> Deliver(const std::shared_ptr<demultiplexedListener>& l,
                                            const std::string& sent) {
    // Accept is already being called before the client connects. The hand-over needs a taker, and
    // its time limit wouldn't expire here, since the manual clock stands still.
    Accepting accepting(l);
    auto client = ConnectTo(l->Addr());
    if (!client) return nullptr;
    EXPECT_TRUE(client->Write(Bytes(sent)).has_value());
    EXPECT_TRUE(accepting.task.WaitFor(10s)) << "not handed over";
    if (!accepting.task.IsFinished() || !accepting.got.has_value()) {
      ADD_FAILURE() << "Accept: " << accepting.got.error();
      return nullptr;
    }
    auto conn = *accepting.got;
    // Classification has already read the first bytes from the socket; comparing the whole text
    // shows that they're given back to the reader.
    EXPECT_EQ(ReadExactly(*conn, sent.size()), sent);
    // Holding on to the client keeps the far end open after this returns; otherwise the test's
    // connection would soon see the end of its stream.
    clients_.push_back(client);
    return conn;
  }

  log::testing::LogCapture logs;
  // Declared before the manager, which keeps a reference to it, and so destroyed after it.
  base::ManualClock clock;
  std::shared_ptr<testing::CountingResourceManager> rcmgr =
      std::make_shared<testing::CountingResourceManager>();
  std::shared_ptr<testing::AcceptGater> gater = std::make_shared<testing::AcceptGater>();
  // Port reuse is off, so these tests don't depend on whether the process allows it.
  std::shared_ptr<ConnMgr> mgr = NewConnMgr(false, gater, rcmgr, clock);

 private:
  std::vector<std::shared_ptr<network::TcpConn>> clients_;
};

TEST(GetTCPAddrTest, KeepsEverythingUpToTheFirstTcp) {
  const struct {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"/ip4/0.0.0.0/tcp/4001/ws", "/ip4/0.0.0.0/tcp/4001"},
      {"/ip6/::/tcp/0/tls/ws", "/ip6/::/tcp/0"},
      {"/ip4/127.0.0.1/tcp/80", "/ip4/127.0.0.1/tcp/80"},
      {"/ip4/0.0.0.0/udp/4001/quic-v1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = getTCPAddr(Must(c.in));
    // A null `out` marks an address without /tcp, whose error must quote the whole input, not just
    // a part of it.
    if (c.out == nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(),
                std::string("invalid listen addr ") + c.in + ", need tcp address");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->String(), c.out);
  }
}

TEST_F(SharedTcpListenerTest, EachKindGetsItsConnectionsOnOneSocket) {
  // The socket stands under the text asked for and under the address it is bound to.
  auto multistream = Listen(kLoopback, kMultistream);
  ASSERT_NE(multistream, nullptr);
  auto http = Listen("/ip4/127.0.0.1/tcp/0/ws", kHTTP);
  // Here the real port is in the text, so the lookup succeeds through the bound address instead.
  auto tls = Listen(multistream->Multiaddr().String() + "/tls/ws", kTLS);
  ASSERT_TRUE(http && tls);
  EXPECT_EQ(http->Addr().Address, multistream->Addr().Address);
  EXPECT_EQ(tls->Addr().Address, multistream->Addr().Address);
  EXPECT_EQ(multistream->Multiaddr().String(),
            "/ip4/127.0.0.1/tcp/" + std::to_string(PortOf(multistream->Addr())));

  const struct {
    const char* name;
    std::shared_ptr<demultiplexedListener> listener;
    std::string sent;
  } cases[] = {
      {"multistream-select", multistream, kMultistreamHeader},
      {"HTTP", http, kGet},
      {"TLS", tls, kClientHello},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Deliver(c.listener, c.sent);
    ASSERT_NE(conn, nullptr);
    // The connection keeps its TCP operations and carries the scope opened for it.
    auto* tcp = dynamic_cast<network::ManetTCPConnInterface*>(conn.get());
    ASSERT_NE(tcp, nullptr);
    EXPECT_EQ(tcp->LocalMultiaddr().String(),
              "/ip4/127.0.0.1/tcp/" + std::to_string(PortOf(c.listener->Addr())));
    // The accepted connection is one object seen through two interfaces, which is why both casts
    // start from the same pointer.
    auto* scoped = dynamic_cast<connWithScope*>(conn.get());
    ASSERT_NE(scoped, nullptr);
    ASSERT_NE(scoped->Scope(), nullptr);
    // The counter runs on across the cases, so each one compares with its value just before the
    // close.
    const int ended = rcmgr->Ended();
    ASSERT_OK(conn->Close());
    EXPECT_EQ(rcmgr->Ended(), ended + 1);
  }
  EXPECT_EQ(rcmgr->Opened(), 3);
}

TEST_F(SharedTcpListenerTest, RefusedClientsAreClosedAndTheirScopesEnded) {
  auto http = Listen(kLoopback, kHTTP);
  ASSERT_NE(http, nullptr);
  // The cases fail at different points. The banner is of no known kind, the TLS hello is of a
  // known kind that nobody listens for, and the third stream ends before there are enough bytes to
  // decide.
  const struct {
    const char* name;
    std::string sent;
    bool end_stream;
    const char* log;
  } cases[] = {
      {"an SSH banner", "SSH-2.0-OpenSSH_9.2\r\n", false,
       "no registered listener for demultiplex connection Unknown(0)"},
      {"a TLS hello with no TLS listener", kClientHello, false,
       "no registered listener for demultiplex connection TLS"},
      {"two bytes and the end of the stream", "\x13/", true,
       "error demultiplexing connection: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a line logged by an earlier case could satisfy the wait below.
    logs.Clear();
    const int opened = rcmgr->Opened();
    auto client = ConnectTo(http->Addr());
    ASSERT_NE(client, nullptr);
    ASSERT_OK(client->Write(Bytes(c.sent)));
    // Closes the sending half only, so the client can still read and notice that the server closes
    // the connection.
    if (c.end_stream) ASSERT_OK(client->CloseWrite());
    EXPECT_TRUE(ClosedByPeer(*client, 10s));
    EXPECT_TRUE(Eventually([&] { return logs.Contains(c.log); }));
    EXPECT_EQ(rcmgr->Opened(), opened + 1);
    // The client can see the close before the scope is counted as ended, hence the wait.
    EXPECT_TRUE(Eventually([&] { return rcmgr->Ended() == rcmgr->Opened(); }));
  }
}

// The first bytes are awaited under a socket deadline, which runs on real time.
TEST_F(SharedTcpListenerTest, SilentClientIsClosedAfterFiveSeconds) {
  auto http = Listen(kLoopback, kHTTP);
  ASSERT_NE(http, nullptr);
  // Taken before connecting, so the measured time can't come out shorter than the server's own
  // wait.
  const auto start = base::Time::clock::now();
  auto client = ConnectTo(http->Addr());
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(ClosedByPeer(*client, 20s));
  // Allows 100 ms below the five seconds; the 20 s above is just the limit for giving up.
  EXPECT_GE(base::Time::clock::now() - start, 4900ms);
  EXPECT_TRUE(
      Eventually([&] { return logs.Contains("error demultiplexing connection: i/o timeout"); }));
  EXPECT_TRUE(Eventually([&] { return rcmgr->Opened() == 1 && rcmgr->Ended() == 1; }));
}

TEST_F(SharedTcpListenerTest, AcceptingPausesWhileSixtyFourConnectionsAreBeingClassified) {
  auto http = Listen(kLoopback, kHTTP);
  ASSERT_NE(http, nullptr);
  std::vector<std::shared_ptr<network::TcpConn>> silent;
  // Each client that sends nothing occupies one classification until its five-second deadline. The
  // steps up to the close of the first one must therefore finish within that time, or places come
  // free by themselves.
  for (int i = 0; i < kAcceptQueueSize; ++i) silent.push_back(ConnectTo(http->Addr()));
  ASSERT_TRUE(Eventually([&] { return rcmgr->Opened() == kAcceptQueueSize; }));

  Accepting accepting(http);
  // Connected once the others have all been counted, so this is certain to be the 65th.
  auto speaking = ConnectTo(http->Addr());
  ASSERT_NE(speaking, nullptr);
  ASSERT_OK(speaking->Write(Bytes(kGet)));
  // The 65th is accepted and scoped, but waits for a classification to end...
  ASSERT_TRUE(Eventually([&] { return rcmgr->Opened() == kAcceptQueueSize + 1; }));
  // Connecting succeeds although the manager doesn't accept it: the kernel finishes the handshake
  // and leaves the connection in the backlog.
  auto waiting = ConnectTo(http->Addr());
  ASSERT_NE(waiting, nullptr);
  EXPECT_FALSE(accepting.task.WaitFor(300ms)) << "classified while 64 others were";
  // ... and nothing further is accepted meanwhile.
  EXPECT_EQ(rcmgr->Opened(), kAcceptQueueSize + 1);

  // The end of the stream ends that client's classification and frees one place. The 65th moves
  // into it, and accepting resumes with the connection left in the backlog.
  ASSERT_OK(silent.front()->Close());
  ASSERT_TRUE(accepting.task.WaitFor(10s));
  ASSERT_TRUE(accepting.got.has_value()) << accepting.got.error();
  EXPECT_EQ(ReadExactly(**accepting.got, kGet.size()), kGet);
  // 64 silent clients, the speaking one and the waiting one make 66.
  EXPECT_TRUE(Eventually([&] { return rcmgr->Opened() == kAcceptQueueSize + 2; }));
}

TEST_F(SharedTcpListenerTest, ConnectionNoAcceptTakesIsDroppedThirtySecondsOn) {
  auto http = Listen(kLoopback, kHTTP);
  ASSERT_NE(http, nullptr);
  auto client = ConnectTo(http->Addr());
  ASSERT_NE(client, nullptr);
  ASSERT_OK(client->Write(Bytes(kGet)));
  // The timer must exist before the clock moves. If it were set after the first Advance, it would
  // count from there, and 30 seconds wouldn't be reached below.
  ASSERT_TRUE(clock.AwaitTimers(1, 10s)) << "classification did not start";
  clock.Advance(29s);
  // At 29 of the 30 seconds the connection must still be open. The 300 ms are real time, giving a
  // premature close a chance to show.
  EXPECT_FALSE(ClosedByPeer(*client, 300ms));
  EXPECT_EQ(rcmgr->Ended(), 0);
  // Completes 29 + 1 = 30 seconds.
  clock.Advance(1s);
  EXPECT_TRUE(ClosedByPeer(*client, 10s));
  EXPECT_TRUE(Eventually([&] {
    // The client's local address is the remote one from the server's side, which is what the log
    // names.
    return logs.Contains("accept timeout; dropping connection from: " +
                         client->LocalMultiaddr().String());
  }));
  EXPECT_TRUE(Eventually([&] { return rcmgr->Ended() == 1; }));
}

TEST_F(SharedTcpListenerTest, ClosingAKindLeavesTheOthersAndTheLastClosesTheSocket) {
  auto multistream = Listen(kLoopback, kMultistream);
  auto http = Listen(kLoopback, kHTTP);
  ASSERT_TRUE(multistream && http);
  const network::NetAddr shared = http->Addr();

  ASSERT_OK(multistream->Close());
  // A second Close is harmless and must not count as the closing of another kind.
  ASSERT_OK(multistream->Close());
  // On a closed listener Accept returns at once, so it needs no task here.
  auto closed = multistream->Accept();
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().Is(network::ErrListenerClosed));

  EXPECT_NE(Deliver(http, kGet), nullptr);
  // The socket is still open for HTTP, so connecting works; the refusal comes after the first
  // bytes name a kind that's no longer registered.
  auto late = ConnectTo(shared);
  ASSERT_NE(late, nullptr);
  ASSERT_OK(late->Write(Bytes(kMultistreamHeader)));
  EXPECT_TRUE(ClosedByPeer(*late, 10s));
  EXPECT_TRUE(Eventually([&] {
    return logs.Contains("no registered listener for demultiplex connection MultistreamSelect");
  }));

  ASSERT_OK(http->Close());
  EXPECT_TRUE(http->Accept().error().Is(network::ErrListenerClosed));
  // Dials directly because a failure is expected: ECONNREFUSED shows that nothing listens on the
  // port now that the last kind is gone.
  auto refused =
      network::DialTcp(base::Background(), *base::Endpoint::FromIP("127.0.0.1", PortOf(shared)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::IsErrno(refused.error(), ECONNREFUSED)) << refused.error();

  // The address text now opens a new socket.
  auto again = Listen(kLoopback, kMultistream);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(Deliver(again, kMultistreamHeader), nullptr);
}

TEST_F(SharedTcpListenerTest, RefusedRegistrationsLeaveTheTableSound) {
  base::Result<std::shared_ptr<demultiplexedListener>> unknown =
      std::unexpected(base::Error("not called"));
  {
    // The failed first registration closes the new socket while the table lock is held.
    base::Task listen([&](const base::Context&) {
      // Runs on a task so that a lock taken twice shows up as a timeout with a message.
      unknown = mgr->DemultiplexedListen(Must(kLoopback), DemultiplexedConnType{0});
    });
    ASSERT_TRUE(listen.WaitFor(10s)) << "DemultiplexedListen deadlocked";
  }
  ASSERT_FALSE(unknown.has_value());
  EXPECT_THAT(unknown.error().Message(), HasSubstr("cannot listen for conn type Unknown(0)"));

  // Had the failed socket stayed under the text, this would register on a closed socket.
  auto http = Listen(kLoopback, kHTTP);
  ASSERT_NE(http, nullptr);
  EXPECT_NE(Deliver(http, kGet), nullptr);

  // Each of these is refused at a different step: the kind is taken, the kind is unknown on a
  // socket already open, or the address has no TCP part and no lookup takes place.
  const struct {
    const char* addr;
    DemultiplexedConnType kind;
    const char* error;
  } cases[] = {
      {kLoopback, kHTTP, "listener already exists for this conn type on this address"},
      {kLoopback, DemultiplexedConnType{7}, "cannot listen for conn type Unknown(7)"},
      {"/ip4/127.0.0.1/udp/0/quic-v1", kHTTP,
       "invalid listen addr /ip4/127.0.0.1/udp/0/quic-v1, need tcp address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto got = mgr->DemultiplexedListen(Must(c.addr), c.kind);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
  }
  EXPECT_NE(Deliver(http, kGet), nullptr) << "a refusal disturbed the open socket";
}

TEST_F(SharedTcpListenerTest, GaterAndResourceManagerRefusalsCloseTheConnectionAndAcceptingGoesOn) {
  auto http = Listen(kLoopback, kHTTP);
  ASSERT_NE(http, nullptr);

  // Refusing here first shows the order of the checks: the gater decides before a scope is asked
  // for, so the manager's count stays at 0.
  gater->refuse = true;
  auto gated = ConnectTo(http->Addr());
  ASSERT_NE(gated, nullptr);
  EXPECT_TRUE(ClosedByPeer(*gated, 10s));
  EXPECT_TRUE(Eventually([&] {
    // Local and remote are swapped because the addresses are read from the client's end.
    return logs.Contains("gater blocked incoming connection on local addr " +
                         gated->RemoteMultiaddr().String() + " from " +
                         gated->LocalMultiaddr().String());
  }));
  EXPECT_EQ(rcmgr->Asked(), 0);

  gater->refuse = false;
  // With the gater letting connections through, the refusal now comes from the resource manager,
  // asked for the first time.
  rcmgr->refuse = true;
  auto unscoped = ConnectTo(http->Addr());
  ASSERT_NE(unscoped, nullptr);
  EXPECT_TRUE(ClosedByPeer(*unscoped, 10s));
  EXPECT_TRUE(Eventually(
      [&] { return logs.Contains("resource manager blocked accept of new connection"); }));
  EXPECT_EQ(rcmgr->Asked(), 1);

  rcmgr->refuse = false;
  EXPECT_NE(Deliver(http, kGet), nullptr);
  // The gater saw all three connections: gated, unscoped and delivered. Only the last one opened a
  // scope.
  EXPECT_EQ(gater->asked, 3);
  EXPECT_EQ(rcmgr->Opened(), 1);
}

TEST_F(SharedTcpListenerTest, ConcurrentListensAndClosesOnOneAddress) {
  std::atomic<int> failures = 0;
  {
    std::vector<std::unique_ptr<base::Task>> workers;
    // Every worker has a kind of its own and closes it before listening again, so "listener
    // already exists" can't arise from the test itself. A failed listen therefore points to a race
    // between opening, joining and closing the socket.
    for (auto [kind, sent] : {std::pair(kMultistream, kMultistreamHeader), std::pair(kHTTP, kGet),
                              std::pair(kTLS, kClientHello)}) {
      // `kind` and `sent` are captured by value, because the loop variables are gone while the
      // task still runs.
      workers.push_back(std::make_unique<base::Task>([&, kind, sent](const base::Context&) {
        for (int round = 0; round < 20; ++round) {
          auto l = mgr->DemultiplexedListen(Must(kLoopback), kind);
          if (!l) {
            ++failures;
            continue;
          }
          // A connection in classification while the kind, perhaps the socket, goes away.
          auto client = ConnectTo((*l)->Addr());
          if (client) (void)client->Write(Bytes(sent));
          (void)(*l)->Close();
        }
      }));
    }
    // The workers overlap over 20 rounds each, 60 listens in all; a lock cycle between listen and
    // close shows up here as a timeout.
    for (auto& w : workers) ASSERT_TRUE(w->WaitFor(60s)) << "listen and close deadlocked";
  }
  EXPECT_EQ(failures, 0);
}

TEST(SharedTcpDialTest, DialsFromTheSharedPortOnlyWithPortReuse) {
  if (!reuseport::ReuseportIsAvailable()) GTEST_SKIP() << "port reuse is off in this process";
  for (bool reuse : {true, false}) {
    SCOPED_TRACE(reuse);
    // Both the gater and the resource manager may be null, and the clock defaults to the real one.
    auto mgr = NewConnMgr(reuse, nullptr, nullptr);
    auto shared = mgr->DemultiplexedListen(Must(kLoopback), kHTTP);
    ASSERT_TRUE(shared.has_value()) << shared.error();
    // A separate plain listener serves as the target. It needs no Accept, as the kernel completes
    // the connection.
    auto far = network::ListenTcp(*base::Endpoint::FromIP("127.0.0.1", 0));
    ASSERT_TRUE(far.has_value()) << far.error();
    auto conn = mgr->DialContext(
        base::Background(),
        Must("/ip4/127.0.0.1/tcp/" + std::to_string((*far)->LocalEndpoint().Port())));
    ASSERT_TRUE(conn.has_value()) << conn.error();
    // With reuse on, the dial leaves from the shared socket's port and the ports are equal;
    // without it the system picks another, so the comparison must equal `reuse` itself.
    EXPECT_EQ(PortOf((*conn)->LocalAddr()) == PortOf((*shared)->Addr()), reuse);
  }
}

}  // namespace
}  // namespace p2p::tcpreuse
