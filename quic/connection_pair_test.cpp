// Two real connections, a client and a server with the real TLS handshake, joined by the memory
// packet pipe.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/task.h"
#include "quic/connection.h"
#include "quic/datagram_errors.h"
#include "quic/internal/handshake/testing/tls_test_config.h"
#include "quic/internal/qerr/errors.h"
#include "quic/testing/memory_pipe.h"
#include "quic/testing/receive_fixture.h"
#include "quic/testing/stream_io.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using testing::ReadAll;

// Real time bounds every wait, so that a broken connection fails the test instead of hanging it.
constexpr base::Duration kWatchdog = 120s;

// Owns both endpoints, the pipe between them and one task per run loop. The constructor starts the
// handshake, and tests wait for it with Established(). The connections hold pointers to members of
// this object, and the tasks capture `this`, so it has to stay in place until the destructor has
// finished.
class ConnectionPair {
 public:
  // `client_id` and `server_id` are the IDs each side is reached under.
  ConnectionPair(const Config& client_config, const Config& server_config,
                 const protocol::ConnectionID& client_id = testing::kClientConnID,
                 const protocol::ConnectionID& server_id = testing::kServerConnID)
      : client_config_(populateConfig(&client_config)),
        server_config_(populateConfig(&server_config)),
        client_ids_(client_id.Len()),
        server_ids_(server_id.Len()) {
    // One resetter serves both connections and has to outlive them, since they receive only a raw
    // pointer.
    resetter_ = std::move(*newStatelessResetter(StatelessResetKey{}));
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // The server is set up as if the client's first Initial had just arrived. The original and the
    // client's destination ID are the same because no Retry took place, and both match the
    // destination ID given to the client below. If they differed, the two sides would derive
    // different Initial keys.
    auto server =
        connection::newServerConnection(serverConnArgs{.ctx = ctx,
                                                       .cancel = cancel,
                                                       .conn = pipe.ServerConn(),
                                                       .runner = &server_runner_,
                                                       .origDestConnID = testing::kOrigDestConnID,
                                                       .retrySrcConnID = std::nullopt,
                                                       .clientDestConnID = testing::kOrigDestConnID,
                                                       .destConnID = client_id,
                                                       .srcConnID = server_id,
                                                       .connIDGenerator = &server_ids_,
                                                       .resetter = resetter_.get(),
                                                       .config = &server_config_,
                                                       .tlsConf = &tls_.server,
                                                       .tokenGenerator = &token_generator_,
                                                       .clientAddressValidated = false,
                                                       .tracer = nullptr,
                                                       .logger = utils::Logger(),
                                                       .version = protocol::kVersion1});
    // Uses EXPECT because the fatal ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(server.has_value()) << server.error().Message();
    this->server = std::move(*server);
    auto client =
        connection::newClientConnection(clientConnArgs{.ctx = base::Background(),
                                                       .conn = pipe.ClientConn(),
                                                       .runner = &client_runner_,
                                                       .destConnID = testing::kOrigDestConnID,
                                                       .srcConnID = client_id,
                                                       .connIDGenerator = &client_ids_,
                                                       .resetter = resetter_.get(),
                                                       .config = &client_config_,
                                                       .tlsConf = &tls_.client,
                                                       .tracer = nullptr,
                                                       .logger = utils::Logger(),
                                                       .version = protocol::kVersion1});
    EXPECT_TRUE(client.has_value()) << client.error().Message();
    this->client = std::move(*client);
    // Both ends are attached before either run loop starts. The client sends as soon as it runs,
    // and its first packet needs a server to go to.
    pipe.SetServer(this->server);
    pipe.SetClient(this->client);
    server_task_.emplace([this](const base::Context&) { server_result = this->server->run(); },
                         base::TaskOptions{.name = "server"});
    client_task_.emplace([this](const base::Context&) { client_result = this->client->run(); },
                         base::TaskOptions{.name = "client"});
  }

  // Closes the pipe first so that no more packets arrive, then ends both connections so that their
  // run loops return. The tasks are destroyed last, but still ahead of the members that the loops
  // use.
  ~ConnectionPair() {
    pipe.Close();
    for (const auto& c : {client, server}) c->destroyImpl(base::Error("test over"));
    client_task_.reset();
    server_task_.reset();
  }

  // Both sides completed the handshake.
  [[nodiscard]] bool Established() {
    return client->HandshakeComplete().WaitFor(kWatchdog) &&
           server->HandshakeComplete().WaitFor(kWatchdog);
  }

  // Waits for the side's run loop to end; false when the watchdog fired first.
  [[nodiscard]] bool Ended(bool client_side) {
    return (client_side ? *client_task_ : *server_task_).WaitFor(kWatchdog);
  }

  testing::MemoryPacketPipe pipe{testing::Addr4(10, 0, 0, 1, 4000),
                                 testing::Addr4(10, 0, 0, 2, 443)};
  std::shared_ptr<connection> client;
  std::shared_ptr<connection> server;
  // Written by the run loop tasks when run() returns. Read them only after Ended() has returned
  // true for that side, which also keeps the test from racing with the task.
  std::optional<base::Error> client_result;
  std::optional<base::Error> server_result;

 private:
  // The populated configurations are kept as members because the connections are given their
  // addresses.
  Config client_config_;
  Config server_config_;
  handshake::testing::TLSTestConfigs tls_ = handshake::testing::MakeTLSTestConfigs();
  std::unique_ptr<statelessResetter> resetter_;
  handshake::TokenGenerator token_generator_{handshake::TokenProtectorKey{}};
  testing::RecordingRunner client_runner_;
  testing::RecordingRunner server_runner_;
  testing::CountingConnIDGenerator client_ids_;
  testing::CountingConnIDGenerator server_ids_;
  std::optional<base::Task> server_task_;
  std::optional<base::Task> client_task_;
};

constexpr size_t kStreamBytes = 1 << 20;
constexpr int kStreams = 16;

// The bytes a stream carries, different for every stream and direction.
base::Bytes Pattern(int64_t seed) {
  base::Bytes b(kStreamBytes);
  uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 1;
  for (uint8_t& byte : b) {
    x = x * 1664525u + 1013904223u;
    // Takes the top 8 bits of the state, because the low bits of such a generator repeat after
    // short periods.
    byte = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

// Writes in pieces of at most 64 KiB, so 1 MiB takes 16 writes and a short buffer a single one.
// Closing afterwards marks the end of the stream, without which the peer's ReadAll would keep
// waiting. Empty data just closes the stream.
bool WriteAll(SendStream& s, const base::Bytes& data) {
  constexpr size_t kChunk = 64 * 1024;
  for (size_t off = 0; off < data.size(); off += kChunk) {
    const size_t n = std::min(kChunk, data.size() - off);
    if (s.Write(base::ByteSpan(data).subspan(off, n)).err) return false;
  }
  return s.Close().has_value();
}

// 16 client streams of 1 MiB each; the server answers each with 1 MiB of its own.
void ExchangeStreams(ConnectionPair& pair) {
  const base::Context ctx = base::WithTimeout(base::Background(), kWatchdog).first;
  // A slot stays empty until its task stores a result, so a task that never got that far differs
  // from one that failed. Each task writes only its own element, and these are separate objects,
  // so no lock is needed.
  std::vector<std::optional<bool>> client_ok(kStreams);
  std::vector<std::optional<bool>> server_ok(kStreams);
  {
    // The tasks live in an inner scope and are gone before the vectors they write to are read.
    std::vector<std::unique_ptr<base::Task>> tasks;
    for (int i = 0; i < kStreams; ++i) {
      // `i` is captured by value because the loop variable changes while the task runs. It names
      // only the result slot: which stream a server task accepts is open, so the expected content
      // is derived from the stream's ID.
      tasks.push_back(std::make_unique<base::Task>([&, i](const base::Context&) {
        auto accepted = pair.server->AcceptStream(ctx);
        if (!accepted) {
          server_ok[i] = false;
          return;
        }
        Stream& s = **accepted;
        auto got = ReadAll(s);
        // The answer is written only if the request arrived intact. Its seed is the ID plus 1:
        // client-opened streams have IDs 0, 4, 8 and so on, so stream 4 uses seed 4 one way and 5
        // the other, and no two transfers share a pattern.
        server_ok[i] = got && *got == Pattern(s.StreamID().value) &&
                       WriteAll(s, Pattern(s.StreamID().value + 1));
      }));
      tasks.push_back(std::make_unique<base::Task>([&, i](const base::Context&) {
        auto opened = pair.client->OpenStreamSync(ctx);
        if (!opened) {
          client_ok[i] = false;
          return;
        }
        Stream& s = **opened;
        const int64_t id = s.StreamID().value;
        // The client finishes writing before it reads, while the server reads to the end before it
        // writes. One side is thus always consuming, and flow control cannot block both at once.
        if (!WriteAll(s, Pattern(id))) {
          client_ok[i] = false;
          return;
        }
        auto answer = ReadAll(s);
        client_ok[i] = answer && *answer == Pattern(id + 1);
      }));
    }
    // The tasks are waited for one after another, but they all run at the same time and share the
    // one deadline in `ctx`.
    for (const auto& t : tasks) ASSERT_TRUE(t->WaitFor(kWatchdog));
  }
  for (int i = 0; i < kStreams; ++i) {
    EXPECT_EQ(client_ok[i], true) << "client stream " << i;
    EXPECT_EQ(server_ok[i], true) << "server stream " << i;
  }
}

TEST(ConnectionPairTest, StreamsCarryDataIntactBothWays) {
  ConnectionPair pair({}, {});
  ASSERT_TRUE(pair.Established());
  ExchangeStreams(pair);
}

TEST(ConnectionPairTest, StreamsSurviveLossReorderingAndDuplicates) {
  ConnectionPair pair({}, {});
  // The connections are already running when the scripts are set, and the handshake has not been
  // waited for yet. Whatever remains of it is therefore exposed to loss as well.
  for (auto dir :
       {testing::PipeDirection::kClientToServer, testing::PipeDirection::kServerToClient}) {
    // Fixed seeds, different per direction, keep the two directions from losing packets in the
    // same pattern.
    pair.pipe.SetScript(
        dir,
        testing::PipeScript{.loss = 0.1,
                            .duplicate = 0.05,
                            .reorder = 0.1,
                            .delay = 1ms,
                            .seed = dir == testing::PipeDirection::kClientToServer ? 7u : 11u});
  }
  ASSERT_TRUE(pair.Established());
  ExchangeStreams(pair);
}

TEST(ConnectionPairTest, DatagramsBothWays) {
  Config config;
  config.EnableDatagrams = true;
  ConnectionPair pair(config, config);
  ASSERT_TRUE(pair.Established());
  EXPECT_TRUE(pair.client->ConnectionState().SupportsDatagrams);
  // 1280 - (1 + 8 of ID + 2 of packet number + 16 of tag) - 3 of DATAGRAM frame header.
  auto too_large = pair.client->SendDatagram(base::Bytes(1251, 1));
  ASSERT_FALSE(too_large.has_value());
  const auto* e = too_large.error().As<DatagramTooLargeError>();
  ASSERT_NE(e, nullptr);
  // Worked out, 1280 - 27 leaves 1253, and 3 less is 1250. The 1251 bytes tried above are one too
  // many, and the payload sent next is exactly at the limit.
  EXPECT_EQ(e->MaxDatagramPayloadSize, 1250);

  base::Bytes payload(1250, 0x17);
  ASSERT_TRUE(pair.client->SendDatagram(payload).has_value());
  payload.assign(payload.size(), 0);  // the queued copy is not affected
  const base::Context ctx = base::WithTimeout(base::Background(), kWatchdog).first;
  auto received = pair.server->ReceiveDatagram(ctx);
  ASSERT_TRUE(received.has_value()) << received.error().Message();
  EXPECT_EQ(*received, base::Bytes(1250, 0x17));

  ASSERT_TRUE(pair.server->SendDatagram(base::Bytes{1, 2, 3}).has_value());
  auto back = pair.client->ReceiveDatagram(ctx);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, (base::Bytes{1, 2, 3}));
}

// Datagrams of exactly the size SendDatagram reports as its limit all arrive, for every length
// of the ID they are sent to (the server sends to the client's): none is taken and then dropped
// by the packer.
TEST(ConnectionPairTest, DatagramsOfTheReportedLimitAllArrive) {
  constexpr int kDatagrams = 1000;
  Config config;
  config.EnableDatagrams = true;
  // The lengths cover both extremes of a version 1 connection ID, 0 and 20 bytes, and two in
  // between.
  for (uint8_t id_len : {0, 4, 8, 20}) {
    SCOPED_TRACE(::testing::Message() << "IDs of " << int{id_len} << " bytes");
    ConnectionPair pair(config, config, protocol::ParseConnectionID(base::Bytes(id_len, 0xc1)));
    ASSERT_TRUE(pair.Established());
    // 16000 bytes exceed any limit expected here. The call is made for its error, which reports
    // the current limit.
    auto refused = pair.server->SendDatagram(base::Bytes(16000, 1));
    ASSERT_FALSE(refused.has_value());
    const auto* e = refused.error().As<DatagramTooLargeError>();
    ASSERT_NE(e, nullptr);
    const auto limit = static_cast<size_t>(e->MaxDatagramPayloadSize);
    // Every byte of ID costs a byte of payload: the limit is 1258 without an ID, 1254 for 4 bytes,
    // 1250 for 8 and 1238 for 20.
    EXPECT_EQ(limit, 1280u - (1 + id_len + 2 + 16) - 3);
    const base::Context ctx = base::WithTimeout(base::Background(), kWatchdog).first;
    // Incremented by the reader task and polled by the sending loop, hence atomic.
    std::atomic<int> received{0};
    base::Signal read_one;
    base::Task reader(
        [&](const base::Context&) {
          // Reading stops after the expected count or on an error. In the second case the counter
          // stands still, and the sender leaves its wait only when `ctx` expires.
          while (received < kDatagrams) {
            auto got = pair.client->ReceiveDatagram(ctx);
            if (!got) {
              ADD_FAILURE() << got.error();
              return;
            }
            EXPECT_EQ(got->size(), limit);
            ++received;
            read_one.Raise();
          }
        },
        base::TaskOptions{.name = "reader"});
    for (int i = 0; i < kDatagrams; ++i) {
      // A few in flight at a time: the receiving connection's packet queue is bounded, and a
      // datagram lost there says nothing about its size.
      while (i - received.load() > 16 && !ctx.IsDone()) {
        base::Select(ctx).OnSignal(read_one, [] {}).Wait();
      }
      auto sent = pair.server->SendDatagram(base::Bytes(limit, static_cast<uint8_t>(i)));
      ASSERT_TRUE(sent) << i << ": " << sent.error();
    }
    ASSERT_TRUE(reader.WaitFor(kWatchdog));
    EXPECT_EQ(received.load(), kDatagrams);
  }
}

// The two refusals share a message but have different grounds: the client may not send because the
// server announced no support, and the server may not receive because its own configuration leaves
// datagrams off.
TEST(ConnectionPairTest, WithoutThePeersSupportOnlyReceivingWorks) {
  Config with;
  with.EnableDatagrams = true;
  ConnectionPair pair(with, Config{});
  ASSERT_TRUE(pair.Established());
  auto refused = pair.client->SendDatagram(base::Bytes{1});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "datagram support disabled");
  auto disabled = pair.server->ReceiveDatagram(base::Background());
  ASSERT_FALSE(disabled.has_value());
  EXPECT_EQ(disabled.error().Message(), "datagram support disabled");
}

TEST(ConnectionPairTest, ApplicationCloseReachesThePeer) {
  ConnectionPair pair({}, {});
  ASSERT_TRUE(pair.Established());
  ASSERT_TRUE(pair.client->CloseWithError(0x42, "bye").has_value());
  // The server's result is stored when its run loop returns, so the wait has to come before any
  // look at it.
  ASSERT_TRUE(pair.Ended(/*client_side=*/false));
  ASSERT_TRUE(pair.server_result.has_value());
  const auto* ae = pair.server_result->As<qerr::ApplicationError>();
  ASSERT_NE(ae, nullptr) << pair.server_result->Message();
  // Remote tells a close received from the peer from one the application on this side asked for.
  EXPECT_TRUE(ae->Remote);
  EXPECT_EQ(ae->ErrorCode, 0x42u);
  EXPECT_EQ(ae->ErrorMessage, "bye");
}

// The client's address changes under way (a NAT rebinding): the server probes the new address
// with a full-size PATH_CHALLENGE and moves there once the client answered.
TEST(ConnectionPairTest, ServerFollowsTheClientToANewAddress) {
  ConnectionPair pair({}, {});
  ASSERT_TRUE(pair.Established());
  const base::Endpoint moved = testing::Addr4(10, 0, 0, 7, 4001);
  // Only the address on the client's packets changes. The client is not told, as with a real NAT,
  // so the server has to notice by itself.
  pair.pipe.SetClientAddr(moved);
  const base::Context ctx = base::WithTimeout(base::Background(), kWatchdog).first;
  // Each stream is one round trip from the new address; the server moves after the client
  // answered its PATH_CHALLENGE, within a few of them.
  for (int round = 0; round < 50 && pair.server->RemoteAddr() != moved; ++round) {
    auto stream = pair.client->OpenStreamSync(ctx);
    ASSERT_TRUE(stream.has_value());
    ASSERT_TRUE(WriteAll(**stream, base::Bytes(3000, 0x42)));
    auto accepted = pair.server->AcceptStream(ctx);
    ASSERT_TRUE(accepted.has_value());
    auto got = ReadAll(**accepted);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, base::Bytes(3000, 0x42));
    // The one-byte reply completes the round trip. Reading it to the end makes the client wait for
    // the server before the next round looks at the address again.
    ASSERT_TRUE(WriteAll(**accepted, base::Bytes{1}));
    ASSERT_TRUE(ReadAll(**stream).has_value());
  }
  EXPECT_TRUE(pair.server->RemoteAddr() == moved);

  std::vector<testing::PipeDatagram> probes;
  for (testing::PipeDatagram& d : pair.pipe.Written(testing::PipeDirection::kServerToClient)) {
    if (d.probe) probes.push_back(std::move(d));
  }
  // One probe has to be enough: the pipe loses nothing in this test, and the packets that follow
  // from the same address must not start another validation.
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].data.size(), 1200u);
  EXPECT_TRUE(probes[0].to == moved);
}

}  // namespace
}  // namespace quic
