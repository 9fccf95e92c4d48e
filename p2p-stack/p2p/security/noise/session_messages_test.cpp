// Transport messages of an established session: framing, chunking, partial reads and the two
// directions running at once.
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "base/task.h"
#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/core/network/testing/socket_conn.h"
#include "p2p-stack/p2p/security/noise/session.h"
#include "p2p-stack/p2p/security/noise/transport.h"

namespace p2p::noise {
namespace {

using network::testing::SocketConn;
using network::testing::SocketConnPair;

std::shared_ptr<Transport> NewTransport() {
  auto pair = crypto::GenerateEd25519Key(crypto::SecureRandom);
  auto t = New(kID, pair->priv, {});
  EXPECT_TRUE(t.has_value());
  return *t;
}

// Bytes step by 7 modulo 256, so neighbours differ and a lost or shifted byte shows up in a
// comparison. With seed 3 they run 3, 10, 17 and on to 255 at index 36, then wrap to 6.
base::Bytes Pattern(size_t n, uint8_t seed) {
  base::Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
  return out;
}

// Gives each test an established pair of sessions. The raw ends are kept as well, to look at the
// frames written and to inject bytes beneath the encryption.
class NoiseSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [a, b] = SocketConnPair();
    raw_client_ = a;
    raw_server_ = b;
    auto init = NewTransport();
    auto resp = NewTransport();
    base::Result<std::shared_ptr<network::SecureConn>> server =
        std::unexpected(base::Error("unset"));
    {
      // Each side waits for the other's messages, so the responder needs a task while this thread
      // dials. `server` is read after the block that holds the task has ended.
      base::Task task([&](const base::Context&) {
        server = resp->SecureInbound(base::Background(), raw_server_, {});
      });
      auto client = init->SecureOutbound(base::Background(), raw_client_, resp->LocalID());
      ASSERT_TRUE(client.has_value()) << client.error().Message();
      client_ = *client;
    }
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    server_ = *server;
    // One write per handshake message, prefix included: message 1 is the ephemeral key alone;
    // the payloads carry a 36-byte Ed25519 key, its 64-byte signature and empty extensions.
    EXPECT_EQ(raw_client_->WriteSizes(), (std::vector<size_t>{2 + 32, 2 + 64 + 106}));
    // The 96 bytes of message 2 are a 32-byte ephemeral key, a 32-byte static key with its 16-byte
    // tag, and the payload's tag. Message 3 has no ephemeral key, which leaves 64.
    EXPECT_EQ(raw_server_->WriteSizes(), (std::vector<size_t>{2 + 96 + 106}));
    // Clears the handshake's counts, so tests see the traffic they cause themselves.
    raw_client_->ResetCounts();
    raw_server_->ResetCounts();
  }

  // Reads until `n` bytes arrived.
  base::Bytes ReadAll(network::SecureConn& conn, size_t n) {
    base::Bytes out(n);
    for (size_t done = 0; done < n;) {
      auto got = conn.Read(std::span<uint8_t>(out).subspan(done));
      EXPECT_TRUE(got.has_value() && *got > 0);
      // EXPECT does not leave the function, so without this break a failed or empty read would
      // loop forever. The unread part stays zero, and the caller's comparison then reports the
      // difference.
      if (!got || *got == 0) break;
      done += *got;
    }
    return out;
  }

  std::shared_ptr<SocketConn> raw_client_;
  std::shared_ptr<SocketConn> raw_server_;
  std::shared_ptr<network::SecureConn> client_;
  std::shared_ptr<network::SecureConn> server_;
};

// The largest plaintext is 65535 - 16 = 65519 bytes. 70000 splits into 65519 and 4481, and 65520
// spills a single byte into a second frame of 17 bytes plus its prefix. An empty write puts
// nothing on the wire.
TEST_F(NoiseSessionTest, WritesChunksOfAtMostTheLargestPlaintext) {
  struct Case {
    size_t size;
    std::vector<size_t> frames;  // raw writes: prefix and ciphertext in one
  };
  const Case cases[] = {
      {70000, {2 + 65535, 2 + 4481 + 16}},
      {65519, {2 + 65535}},
      {65520, {2 + 65535, 2 + 1 + 16}},
      {1, {2 + 1 + 16}},
      {0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    raw_client_->ResetCounts();
    const base::Bytes data = Pattern(c.size, 3);
    base::Bytes got;
    {
      // Reads on a task, because a large write can fill the socket's buffer and would then wait
      // for a reader.
      base::Task reader([&](const base::Context&) { got = ReadAll(*server_, c.size); });
      auto n = client_->Write(data);
      ASSERT_TRUE(n.has_value()) << n.error().Message();
      EXPECT_EQ(*n, c.size);
    }
    EXPECT_EQ(raw_client_->WriteSizes(), c.frames);
    EXPECT_EQ(got, data);
  }
}

TEST_F(NoiseSessionTest, ReadsIntoSmallBuffersFromTheQueue) {
  const base::Bytes message = Pattern(100, 9);
  const base::Bytes next = Pattern(5, 200);
  ASSERT_TRUE(client_->Write(message).has_value());
  ASSERT_TRUE(client_->Write(next).has_value());

  base::Bytes got(10);
  ASSERT_EQ(*server_->Read(got), 10u);
  base::Bytes all(got.begin(), got.end());
  // The first read took the whole frame off the connection and left 90 bytes queued. The raw read
  // count must stay at this value while the nine reads below drain them.
  const size_t reads_after_first = raw_server_->ReadCalls();
  for (int i = 0; i < 9; ++i) {
    ASSERT_EQ(*server_->Read(got), 10u);
    all.insert(all.end(), got.begin(), got.end());
  }
  EXPECT_EQ(raw_server_->ReadCalls(), reads_after_first) << "the 90 came from the queue";
  EXPECT_EQ(all, message);
  base::Bytes tail(10);
  // The second message was already sent and the buffer had room for 10, yet the read yields just
  // these 5 bytes.
  ASSERT_EQ(*server_->Read(tail), 5u) << "the queue ended with the message";
  tail.resize(5);
  EXPECT_EQ(tail, next);
}

TEST_F(NoiseSessionTest, ReadsAWholeMessageIntoABufferThatHoldsItsPlaintext) {
  // 100 to 115 bytes hold the plaintext but not the 116-byte ciphertext; 116 opens in place.
  for (size_t size : {100u, 115u, 116u, 4096u}) {
    SCOPED_TRACE(size);
    const base::Bytes message = Pattern(100, static_cast<uint8_t>(size));
    const base::Bytes next = {1, 2, 3};
    ASSERT_TRUE(client_->Write(message).has_value());
    ASSERT_TRUE(client_->Write(next).has_value());
    base::Bytes buf(size);
    auto n = server_->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    ASSERT_EQ(*n, 100u);
    EXPECT_EQ(base::Bytes(buf.begin(), buf.begin() + 100), message);
    // Nothing was queued: the next read is the next message.
    n = server_->Read(buf);
    ASSERT_TRUE(n.has_value());
    ASSERT_EQ(*n, 3u);
    EXPECT_EQ(base::Bytes(buf.begin(), buf.begin() + 3), next);
  }
}

TEST_F(NoiseSessionTest, RefusesADamagedMessage) {
  // A frame forged on the raw connection: right length, wrong tag.
  base::Bytes frame = {0x00, 0x14};
  // Keeps the two prefix bytes and fills the announced 20 (0x14) with 0xab: room for 4 bytes of
  // ciphertext and a 16-byte tag that does not match.
  frame.resize(2 + 20, 0xab);
  ASSERT_TRUE(raw_client_->Write(frame).has_value());
  base::Bytes buf(64);
  auto n = server_->Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Message(), "chacha20poly1305: message authentication failed");
  // A frame too short to hold a tag.
  const base::Bytes tiny = {0x00, 0x03, 1, 2, 3};
  // The damaged frame was read in full before it was refused, so the reader stands at a frame
  // boundary and takes these bytes as a new prefix and body.
  ASSERT_TRUE(raw_client_->Write(tiny).has_value());
  n = server_->Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Message(), "noise: ciphertext of 3 bytes is shorter than its 16-byte tag");
}

TEST_F(NoiseSessionTest, EndOfStreamAndClose) {
  ASSERT_TRUE(client_->Close().has_value());
  EXPECT_TRUE(raw_client_->IsClosed());
  base::Bytes buf(8);
  auto n = server_->Read(buf);
  ASSERT_FALSE(n.has_value());
  // Close sends no farewell message; the server meets the end of the raw stream where a prefix
  // would start, and ReadLength passes kEOF on unchanged.
  EXPECT_TRUE(n.error().Is(base::kEOF)) << n.error().Message();
  // `buf` is not empty, which matters: an empty write returns 0 without reaching the closed
  // connection.
  EXPECT_FALSE(client_->Write(buf).has_value());
}

// Both directions at once on both ends; under ThreadSanitizer this shows that reading and
// writing share no unguarded state.
TEST_F(NoiseSessionTest, ReadsAndWritesRunConcurrently) {
  constexpr int kMessages = 200;
  const base::Bytes message = Pattern(3000, 1);
  const base::Bytes expected = [&] {
    base::Bytes all;
    for (int i = 0; i < kMessages; ++i) all.insert(all.end(), message.begin(), message.end());
    return all;
  }();
  // Writes on a task while the calling thread reads. If both ends wrote all of their 600000 bytes
  // before reading, full socket buffers could leave each waiting for the other.
  auto pump = [&](network::SecureConn& conn, int& written, base::Bytes& read) {
    base::Task writer([&](const base::Context&) {
      for (int i = 0; i < kMessages; ++i) written += conn.Write(message).has_value() ? 1 : 0;
    });
    read = ReadAll(conn, expected.size());
  };
  int client_written = 0;
  int server_written = 0;
  base::Bytes client_read;
  base::Bytes server_read;
  {
    // One pump per end makes four threads, with a reader and a writer active on each session. The
    // counts and the received bytes are compared after the block has ended.
    base::Task other([&](const base::Context&) { pump(*server_, server_written, server_read); });
    pump(*client_, client_written, client_read);
  }
  EXPECT_EQ(client_written, kMessages);
  EXPECT_EQ(server_written, kMessages);
  EXPECT_EQ(client_read, expected);
  EXPECT_EQ(server_read, expected);
}

}  // namespace
}  // namespace p2p::noise
