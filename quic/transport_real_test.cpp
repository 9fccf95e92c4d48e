// Real connections between Transports on real loopback sockets, with the real TLS handshake.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/testing/eventually.h"
#include "base/testing/stack_use.h"
#include "quic/internal/handshake/testing/tls_test_config.h"
#include "quic/internal/qerr/errors.h"
#include "quic/testing/stream_io.h"
#include "quic/transport.h"
#include "quic/udp_socket.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using testing::ReadAll;

// Real time only bounds the waits, so that a broken connection fails instead of hanging.
constexpr base::Duration kWatchdog = 60s;

base::Context WatchdogContext() { return base::WithTimeout(base::Background(), kWatchdog).first; }

base::Bytes Pattern(size_t size, uint8_t seed) {
  base::Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

bool WriteAll(SendStream& s, const base::Bytes& data) {
  return !s.Write(data).err && s.Close().has_value();
}

std::shared_ptr<UdpSocket> MustSocket(uint16_t port = 0) {
  auto socket = UdpSocket::Listen(*base::Endpoint::FromIP("127.0.0.1", port));
  EXPECT_TRUE(socket) << socket.error();
  return socket ? *socket : nullptr;
}

// A server Transport and a client Transport, each on its own socket on 127.0.0.1.
class TransportPair {
 public:
  explicit TransportPair(const Config& conf = {}) : conf_(conf) {
    server_socket = MustSocket();
    server.Conn = server_socket;
    client.Conn = MustSocket();
  }

  std::shared_ptr<Listener> Listen() {
    auto listener = server.Listen(&tls.server, &conf_);
    EXPECT_TRUE(listener) << listener.error();
    return listener ? *listener : nullptr;
  }

  base::Result<std::shared_ptr<Connection>> Dial() {
    return client.Dial(WatchdogContext(), server_socket->LocalAddr(), &tls.client, &conf_);
  }

  handshake::testing::TLSTestConfigs tls = handshake::testing::MakeTLSTestConfigs();
  std::shared_ptr<UdpSocket> server_socket;
  Transport server;
  Transport client;

 private:
  Config conf_;
};

struct Connected {
  std::shared_ptr<Connection> client;
  std::shared_ptr<Connection> server;
};

std::optional<Connected> Connect(TransportPair& pair, Listener& listener) {
  auto dialled = pair.Dial();
  EXPECT_TRUE(dialled) << dialled.error();
  if (!dialled) return std::nullopt;
  auto accepted = listener.Accept(WatchdogContext());
  EXPECT_TRUE(accepted) << accepted.error();
  if (!accepted) return std::nullopt;
  return Connected{*dialled, *accepted};
}

TEST(TransportRealTest, StreamsBothWaysDatagramsAndApplicationClose) {
  TransportPair pair(Config{.EnableDatagrams = true});
  auto listener = pair.Listen();
  ASSERT_NE(listener, nullptr);
  auto conns = Connect(pair, *listener);
  ASSERT_TRUE(conns);

  // Three streams of a few KiB: the server echoes each one reversed, so both directions carry
  // distinct data and the pairing of request and answer is checked.
  constexpr int kStreams = 3;
  std::vector<std::optional<bool>> server_ok(kStreams);
  {
    std::vector<std::unique_ptr<base::Task>> tasks;
    for (int i = 0; i < kStreams; ++i) {
      tasks.push_back(std::make_unique<base::Task>([&, i](const base::Context&) {
        auto s = conns->server->AcceptStream(WatchdogContext());
        if (!s) {
          server_ok[i] = false;
          return;
        }
        auto got = ReadAll(**s);
        if (!got) {
          server_ok[i] = false;
          return;
        }
        base::Bytes answer(got->rbegin(), got->rend());
        server_ok[i] = WriteAll(**s, answer);
      }));
    }
    for (int i = 0; i < kStreams; ++i) {
      const base::Bytes sent = Pattern(3000 + 2048 * i, static_cast<uint8_t>(i));
      auto s = conns->client->OpenStreamSync(WatchdogContext());
      ASSERT_TRUE(s) << s.error();
      ASSERT_TRUE(WriteAll(**s, sent));
      auto answer = ReadAll(**s);
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, base::Bytes(sent.rbegin(), sent.rend())) << "stream " << i;
    }
    for (const auto& t : tasks) ASSERT_TRUE(t->WaitFor(kWatchdog));
  }
  for (int i = 0; i < kStreams; ++i) EXPECT_EQ(server_ok[i], true) << "server stream " << i;

  ASSERT_TRUE(conns->client->SendDatagram(Pattern(500, 1)).has_value());
  auto to_server = conns->server->ReceiveDatagram(WatchdogContext());
  ASSERT_TRUE(to_server) << to_server.error();
  EXPECT_EQ(*to_server, Pattern(500, 1));
  ASSERT_TRUE(conns->server->SendDatagram(Pattern(700, 2)).has_value());
  auto to_client = conns->client->ReceiveDatagram(WatchdogContext());
  ASSERT_TRUE(to_client) << to_client.error();
  EXPECT_EQ(*to_client, Pattern(700, 2));

  // Both run loops have been through the handshake, streams both ways and datagrams: their
  // deepest paths so far stay well inside the stack a connection thread gets. A loop is seen
  // only while it waits in a system call.
  base::testing::StackUse stack, dialed;
  ASSERT_TRUE(base::testing::Eventually([&] {
    stack = base::testing::ThreadStackUse("quic-conn");
    dialed = base::testing::ThreadStackUse("quic-dialed");
    return stack.threads == 1 && dialed.threads == 1;
  }));
  RecordProperty("server_run_loop_stack", std::to_string(stack.deepest));
  RecordProperty("client_run_loop_stack", std::to_string(dialed.deepest));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (Sanitizers keep thread-local state of their own at the top of the stack mapping.)
  EXPECT_EQ(stack.mapping, base::kConnectionStackSize);
  EXPECT_LT(std::max(stack.deepest, dialed.deepest), base::kConnectionStackSize / 2);
#endif

  ASSERT_TRUE(conns->server->CloseWithError(0x42, "server done").has_value());
  base::Context client_ctx = conns->client->Context();
  ASSERT_TRUE(client_ctx.DoneEvent()->WaitFor(kWatchdog));
  const auto* app = client_ctx.Cause().As<qerr::ApplicationError>();
  ASSERT_NE(app, nullptr) << client_ctx.Cause();
  EXPECT_TRUE(app->Remote);
  EXPECT_EQ(app->ErrorCode, 0x42u);
  EXPECT_EQ(app->ErrorMessage, "server done");
  auto after = conns->client->OpenStream();
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().As<qerr::ApplicationError>(), nullptr) << after.error();
}

// A UDP forwarder between one client and the server. After SwitchUpstream it forwards the
// client's datagrams from a new socket (a NAT rebinding); the server's datagrams reach the client
// from either socket. It records the sizes of what the server sent to the new socket.
class LoopbackRelay {
 public:
  explicit LoopbackRelay(const base::Endpoint& server) : server_(server) {
    front_ = MustSocket();
    upstreams_[0] = MustSocket();
    upstreams_[1] = MustSocket();
    task_.emplace([this](const base::Context&) { Run(); }, base::TaskOptions{.name = "relay"});
  }
  ~LoopbackRelay() {
    stop_ = true;
    task_.reset();
  }

  [[nodiscard]] base::Endpoint Addr() const { return front_->LocalAddr(); }
  [[nodiscard]] base::Endpoint NewUpstreamAddr() const { return upstreams_[1]->LocalAddr(); }
  void SwitchUpstream() { current_ = 1; }
  std::vector<size_t> SizesToNewUpstream() {
    std::lock_guard lock(mu_);
    return sizes_to_new_;
  }

 private:
  void Run() {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      pollfd fds[3] = {{*front_->Fd(), POLLIN, 0},
                       {*upstreams_[0]->Fd(), POLLIN, 0},
                       {*upstreams_[1]->Fd(), POLLIN, 0}};
      // The timeout only lets the loop see stop_.
      if (::poll(fds, 3, 20) <= 0) continue;
      for (int i = 0; i < 3; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        base::SockAddrBuffer name;
        socklen_t from_len = name.Capacity();
        const ssize_t n = ::recvfrom(fds[i].fd, buf.data(), buf.size(), 0, name.Addr(), &from_len);
        if (n < 0) continue;
        const base::Endpoint from = name.ToEndpoint(from_len).value_or(base::Endpoint());
        if (i == 0) {
          client_ = from;
          const int up = *upstreams_[current_.load()]->Fd();
          ::sendto(up, buf.data(), static_cast<size_t>(n), 0, server_.SockAddr(),
                   server_.SockLen());
          continue;
        }
        if (i == 2) {
          std::lock_guard lock(mu_);
          sizes_to_new_.push_back(static_cast<size_t>(n));
        }
        ::sendto(*front_->Fd(), buf.data(), static_cast<size_t>(n), 0, client_.SockAddr(),
                 client_.SockLen());
      }
    }
  }

  const base::Endpoint server_;
  std::shared_ptr<UdpSocket> front_;
  std::shared_ptr<UdpSocket> upstreams_[2];
  base::Endpoint client_{};
  std::atomic<int> current_{0};
  std::atomic<bool> stop_{false};
  base::Mutex mu_;
  std::vector<size_t> sizes_to_new_;
  std::optional<base::Task> task_;
};

bool EchoRoundTrip(Connected& conns, uint8_t seed) {
  auto opened = conns.client->OpenStreamSync(WatchdogContext());
  if (!opened) return false;
  const base::Bytes sent = Pattern(1000, seed);
  if (!WriteAll(**opened, sent)) return false;
  auto accepted = conns.server->AcceptStream(WatchdogContext());
  if (!accepted) return false;
  auto got = ReadAll(**accepted);
  if (!got || *got != sent || !WriteAll(**accepted, *got)) return false;
  auto answer = ReadAll(**opened);
  return answer && *answer == sent;
}

// A client that closes the moment its dial returns: its Finished went out first, so the server
// completes its handshake, hands the connection out and sees the close. Repeated, since the
// close would otherwise race the Finished.
TEST(TransportRealTest, ClientThatClosesRightAfterDialingLeavesTheServerComplete) {
  TransportPair pair;
  auto listener = pair.Listen();
  ASSERT_NE(listener, nullptr);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    auto dialled = pair.Dial();
    ASSERT_TRUE(dialled) << dialled.error();
    ASSERT_TRUE((*dialled)->CloseWithError(0x7, "bye").has_value());
    // Well within the handshake's idle timeout, which is what ends an unfinished one.
    auto accepted = listener->Accept(base::WithTimeout(base::Background(), 4s).first);
    // The listener hands out only connections whose handshake completed.
    ASSERT_TRUE(accepted) << accepted.error();
    base::Context server_ctx = (*accepted)->Context();
    ASSERT_TRUE(server_ctx.DoneEvent()->WaitFor(kWatchdog));
    const auto* app = server_ctx.Cause().As<qerr::ApplicationError>();
    ASSERT_NE(app, nullptr) << server_ctx.Cause();
    EXPECT_TRUE(app->Remote);
    EXPECT_EQ(app->ErrorCode, 0x7u);
  }
}

// The process's sockets bound to `local` and connected to `peer`, as the kernel reports them.
int SocketsConnected(const base::Endpoint& local, const base::Endpoint& peer) {
  int found = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == ::dirfd(dir)) continue;
    base::SockAddrBuffer name;
    socklen_t len = name.Capacity();
    if (::getsockname(fd, name.Addr(), &len) != 0 || name.ToEndpoint(len) != local) continue;
    len = name.Capacity();
    if (::getpeername(fd, name.Addr(), &len) == 0 && name.ToEndpoint(len) == peer) ++found;
  }
  ::closedir(dir);
  return found;
}

TEST(TransportRealTest, ServerProbesAndMovesToTheClientsNewPort) {
  TransportPair pair;
  auto listener = pair.Listen();
  ASSERT_NE(listener, nullptr);
  LoopbackRelay relay(pair.server_socket->LocalAddr());
  const Config conf;
  auto dialled = pair.client.Dial(WatchdogContext(), relay.Addr(), &pair.tls.client, &conf);
  ASSERT_TRUE(dialled) << dialled.error();
  auto accepted = listener->Accept(WatchdogContext());
  ASSERT_TRUE(accepted) << accepted.error();
  Connected conns{*dialled, *accepted};
  ASSERT_TRUE(EchoRoundTrip(conns, 1));
  const base::Endpoint server_addr = pair.server_socket->LocalAddr();
  const base::Endpoint old_path = conns.server->RemoteAddr();
  ASSERT_TRUE(
      base::testing::Eventually([&] { return SocketsConnected(server_addr, old_path) == 1; }));

  relay.SwitchUpstream();
  // The first exchange from the new port draws the probe, the client answers it, and a later
  // packet from the validated path moves the server there.
  for (uint8_t seed = 2; seed < 5; ++seed) ASSERT_TRUE(EchoRoundTrip(conns, seed));

  const std::vector<size_t> sizes = relay.SizesToNewUpstream();
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.front(), 1200u);
  const base::Endpoint moved_to = conns.server->RemoteAddr();
  const base::Endpoint expected = relay.NewUpstreamAddr();
  EXPECT_EQ(moved_to.Port(), expected.Port());
  // The server reads its peer on a socket of its own again, now for the new address.
  EXPECT_TRUE(base::testing::Eventually([&] {
    return SocketsConnected(server_addr, moved_to) == 1 &&
           SocketsConnected(server_addr, old_path) == 0;
  })) << "to the new address "
      << SocketsConnected(server_addr, moved_to) << ", to the old "
      << SocketsConnected(server_addr, old_path);
  ASSERT_TRUE(EchoRoundTrip(conns, 5));
}

TEST(TransportRealTest, RestartedServerWithSameKeyResetsTheClient) {
  StatelessResetKey key{};
  key.fill(0x5a);
  TransportPair pair;
  pair.server.StatelessResetKey = key;
  auto listener = pair.Listen();
  ASSERT_NE(listener, nullptr);
  auto conns = Connect(pair, *listener);
  ASSERT_TRUE(conns);

  // The server process "restarts": its Transport and socket go, a new one binds the same port
  // with the same key and knows nothing of the connection.
  const base::Endpoint server_addr = pair.server_socket->LocalAddr();
  const uint16_t port = server_addr.Port();
  ASSERT_TRUE(pair.server.Close().has_value());
  ASSERT_TRUE(pair.server_socket->Close().has_value());
  conns->server.reset();
  listener.reset();
  auto restarted_socket = MustSocket(port);
  ASSERT_NE(restarted_socket, nullptr);
  Transport restarted;
  restarted.Conn = restarted_socket;
  restarted.StatelessResetKey = key;
  handshake::testing::TLSTestConfigs tls = handshake::testing::MakeTLSTestConfigs();
  Config conf;
  auto restarted_listener = restarted.Listen(&tls.server, &conf);
  ASSERT_TRUE(restarted_listener) << restarted_listener.error();

  auto s = conns->client->OpenStream();
  ASSERT_TRUE(s) << s.error();
  ASSERT_FALSE((*s)->Write(Pattern(200, 3)).err);
  base::Context client_ctx = conns->client->Context();
  ASSERT_TRUE(client_ctx.DoneEvent()->WaitFor(kWatchdog));
  EXPECT_TRUE(qerr::Is(client_ctx.Cause(), qerr::StatelessResetError{})) << client_ctx.Cause();
  EXPECT_EQ(client_ctx.Cause().Message(), "received a stateless reset");
}

// The path sockets open once each side handled a packet after its handshake.
bool OnePathSocketEachWay(const base::Endpoint& server, const base::Endpoint& client) {
  return base::testing::Eventually([&] {
    return SocketsConnected(server, client) == 1 && SocketsConnected(client, server) == 1;
  });
}

bool DatagramRoundTrip(Connected& conns, uint8_t seed) {
  if (!conns.client->SendDatagram(Pattern(100, seed))) return false;
  auto got = conns.server->ReceiveDatagram(WatchdogContext());
  if (!got || *got != Pattern(100, seed) || !conns.server->SendDatagram(*got)) return false;
  auto back = conns.client->ReceiveDatagram(WatchdogContext());
  return back && *back == Pattern(100, seed);
}

// Two Transports that carry datagrams, and the server's listener.
class TransportPathSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(listener_, nullptr); }

  TransportPair pair_{Config{.EnableDatagrams = true}};
  std::shared_ptr<Listener> listener_ = pair_.Listen();
  const base::Endpoint server_addr_ = pair_.server_socket->LocalAddr();
};

TEST_F(TransportPathSocketTest, EachSideReadsItsPeerOnASocketOfItsOwnUntilTheConnectionEnds) {
  auto conns = Connect(pair_, *listener_);
  ASSERT_TRUE(conns);
  ASSERT_TRUE(DatagramRoundTrip(*conns, 1));

  const base::Endpoint client_addr = conns->server->RemoteAddr();
  EXPECT_TRUE(OnePathSocketEachWay(server_addr_, client_addr));
  // Both ways, streams and datagrams go on over them.
  for (uint8_t seed = 2; seed < 5; ++seed) {
    ASSERT_TRUE(EchoRoundTrip(*conns, seed));
    ASSERT_TRUE(DatagramRoundTrip(*conns, seed));
  }

  ASSERT_TRUE(conns->client->CloseWithError(0, "").has_value());
  ASSERT_TRUE(conns->server->Context().DoneEvent()->WaitFor(kWatchdog));
  EXPECT_EQ(SocketsConnected(server_addr_, client_addr), 0);
  EXPECT_EQ(SocketsConnected(client_addr, server_addr_), 0);
}

// Two connections between the same two sockets: one path socket per side takes the datagrams
// of both, and of the hole puncher, and hands on what is not its own.
TEST_F(TransportPathSocketTest, OneAddressPairSharesOneSocketThatRoutesEveryDatagram) {
  auto first = Connect(pair_, *listener_);
  ASSERT_TRUE(first);
  ASSERT_TRUE(DatagramRoundTrip(*first, 1));
  auto second = Connect(pair_, *listener_);
  ASSERT_TRUE(second);
  const base::Endpoint client_addr = first->server->RemoteAddr();
  ASSERT_TRUE(OnePathSocketEachWay(server_addr_, client_addr));
  for (uint8_t seed = 2; seed < 5; ++seed) {
    ASSERT_TRUE(DatagramRoundTrip(*first, seed));
    ASSERT_TRUE(DatagramRoundTrip(*second, seed));
    ASSERT_TRUE(EchoRoundTrip(*second, seed));
  }
  EXPECT_EQ(SocketsConnected(server_addr_, client_addr), 1);

  // A datagram that is not QUIC still reaches the Transport's reader.
  std::optional<base::Result<std::pair<size_t, base::Endpoint>>> non_quic;
  std::array<uint8_t, 16> buf{};
  {
    base::Task reader([&](const base::Context&) {
      non_quic = pair_.server.ReadNonQUICPacket(WatchdogContext(), buf);
    });
    const base::Bytes punch = {0x00, 'p', 'u', 'n', 'c', 'h'};
    while (!reader.WaitFor(5ms)) ASSERT_TRUE(pair_.client.WriteTo(punch, server_addr_));
  }
  ASSERT_TRUE(non_quic && *non_quic) << (non_quic ? non_quic->error().Message() : "no result");
  EXPECT_EQ((*non_quic)->first, 6u);
  EXPECT_EQ((*non_quic)->second, client_addr);

  // Whichever connection held the path sockets, the other one goes on without them.
  ASSERT_TRUE(first->client->CloseWithError(0, "").has_value());
  ASSERT_TRUE(first->server->Context().DoneEvent()->WaitFor(kWatchdog));
  for (uint8_t seed = 5; seed < 8; ++seed) ASSERT_TRUE(DatagramRoundTrip(*second, seed));
}

}  // namespace
}  // namespace quic
