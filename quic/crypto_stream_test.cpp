/*
 * Tests the crypto stream alone and then behind the manager. The stream tests cover the offset
 * limit, reordering, the state after Finish and the cutting of outgoing frames. The manager tests
 * share a fixture that owns the three streams, so a test can write to a stream directly and read
 * the result through the manager. Error messages are compared in full, so rewording one in the
 * code breaks a test here.
 */
#include "quic/crypto_stream.h"

#include <gtest/gtest.h>

#include "quic/crypto_stream_manager.h"
#include "quic/internal/qerr/errors.h"

namespace quic {
namespace {

using protocol::EncryptionLevel;
using qerr::TransportErrorCode;

wire::CryptoFrame Frame(protocol::ByteCount offset, size_t len, uint8_t fill = 0xab) {
  wire::CryptoFrame f;
  f.Offset = offset;
  f.Data.assign(len, fill);
  return f;
}

// Returns void because ASSERT_* requires it. A failed assertion leaves only this helper, and the
// calling test carries on.
void ExpectTransportError(const base::Result<void>& r, TransportErrorCode code,
                          const std::string& message) {
  ASSERT_FALSE(r.has_value());
  const auto* te = r.error().As<qerr::TransportError>();
  ASSERT_NE(te, nullptr) << r.error().Message();
  EXPECT_EQ(te->ErrorCode, code);
  EXPECT_EQ(te->ErrorMessage, message);
}

TEST(CryptoStreamTest, OffsetLimit) {
  cryptoStream accepted;
  EXPECT_TRUE(accepted.HandleCryptoFrame(Frame(16380, 4)).has_value());
  // A fresh stream, so the outcome depends on this frame alone: 16380 + 5 = 16385, one past the
  // limit.
  cryptoStream refused;
  ExpectTransportError(refused.HandleCryptoFrame(Frame(16380, 5)),
                       TransportErrorCode::kCryptoBufferExceeded,
                       "received invalid offset 16385 on crypto stream, maximum allowed 16384");
}

TEST(CryptoStreamTest, HandsOutChunksInOrderAsReceived) {
  cryptoStream s;
  // Pieces this large stay as they came (smaller ones may be joined).
  ASSERT_TRUE(s.HandleCryptoFrame(Frame(200, 200, 2)).has_value());
  // Bytes 0 to 199 are still missing, so the piece at 200 is held back.
  EXPECT_FALSE(s.GetCryptoData().has_value());
  ASSERT_TRUE(s.HandleCryptoFrame(Frame(0, 200, 1)).has_value());
  auto first = s.GetCryptoData();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(base::Bytes(first->Data().begin(), first->Data().end()), base::Bytes(200, 1));
  auto second = s.GetCryptoData();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(base::Bytes(second->Data().begin(), second->Data().end()), base::Bytes(200, 2));
  EXPECT_FALSE(s.GetCryptoData().has_value());
}

TEST(CryptoStreamTest, AfterFinishOldDataIsIgnoredAndNewDataFails) {
  cryptoStream s;
  ASSERT_TRUE(s.HandleCryptoFrame(Frame(0, 100)).has_value());
  // Reading empties the queue, without which Finish would fail. The temporary chunk releases its
  // buffer at the end of the statement.
  ASSERT_TRUE(s.GetCryptoData().has_value());
  ASSERT_TRUE(s.Finish().has_value());
  // Ends at 20 + 80 = 100, the highest offset seen, so it is accepted but not queued.
  EXPECT_TRUE(s.HandleCryptoFrame(Frame(20, 80)).has_value());
  EXPECT_FALSE(s.GetCryptoData().has_value());
  // Starts inside old data but ends at 101: a single new byte is enough to fail.
  ExpectTransportError(s.HandleCryptoFrame(Frame(50, 51)), TransportErrorCode::kProtocolViolation,
                       "received crypto data after change of encryption level");
}

TEST(CryptoStreamTest, PopCryptoFrameFillsMaxSizeAndAdvances) {
  cryptoStream s;
  base::Bytes data(3000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(s.Write(data).value(), 3000u);

  wire::CryptoFrame first = s.PopCryptoFrame(1000);
  EXPECT_EQ(first.Offset, 0);
  // The encoded frame fills the limit exactly, header included, so the payload is shorter than
  // 1000 and its size is read from the frame.
  EXPECT_EQ(first.Length(protocol::kVersion1), 1000);
  const size_t n = first.Data.size();
  EXPECT_EQ(first.Data, base::Bytes(data.begin(), data.begin() + static_cast<ptrdiff_t>(n)));
  EXPECT_TRUE(s.HasData());

  // A negative limit is clamped to zero bytes. The next frame starting at n shows that nothing was
  // consumed.
  EXPECT_TRUE(s.PopCryptoFrame(-5).Data.empty());

  // More room than queued data: the buffer's size bounds the frame.
  wire::CryptoFrame second = s.PopCryptoFrame(5000);
  EXPECT_EQ(second.Offset, static_cast<protocol::ByteCount>(n));
  EXPECT_EQ(second.Data, base::Bytes(data.begin() + static_cast<ptrdiff_t>(n), data.end()));
  EXPECT_FALSE(s.HasData());
}

class CryptoStreamManagerTest : public ::testing::Test {
 protected:
  // Declared before manager_, which binds references to them, so they are constructed first and
  // destroyed last.
  cryptoStream initial_, handshake_, one_rtt_;
  cryptoStreamManager manager_{initial_, handshake_, one_rtt_};
};

TEST_F(CryptoStreamManagerTest, RoutesByLevel) {
  ASSERT_TRUE(manager_.HandleCryptoFrame(Frame(0, 10, 1), EncryptionLevel::kInitial).has_value());
  ASSERT_TRUE(manager_.HandleCryptoFrame(Frame(0, 10, 2), EncryptionLevel::kHandshake).has_value());
  ASSERT_TRUE(manager_.HandleCryptoFrame(Frame(0, 10, 3), EncryptionLevel::k1RTT).has_value());
  // Each level got its own fill byte at the same offset, so a frame sent to the wrong stream shows
  // up.
  for (auto [level, fill] : {std::pair{EncryptionLevel::kInitial, 1},
                             {EncryptionLevel::kHandshake, 2},
                             {EncryptionLevel::k1RTT, 3}}) {
    auto chunk = manager_.GetCryptoData(level);
    ASSERT_TRUE(chunk.has_value()) << protocol::String(level);
    EXPECT_EQ(chunk->Data()[0], fill);
  }
  auto r = manager_.HandleCryptoFrame(Frame(0, 10), EncryptionLevel::k0RTT);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "received CRYPTO frame with unexpected encryption level: 0-RTT");
}

TEST_F(CryptoStreamManagerTest, DropWithUnreadDataFails) {
  ASSERT_TRUE(manager_.HandleCryptoFrame(Frame(0, 10), EncryptionLevel::kHandshake).has_value());
  ExpectTransportError(manager_.Drop(EncryptionLevel::kHandshake),
                       TransportErrorCode::kProtocolViolation,
                       "encryption level changed, but crypto stream has more data to read");
  // The failed drop of Handshake does not affect Initial, which has nothing unread.
  EXPECT_TRUE(manager_.Drop(EncryptionLevel::kInitial).has_value());
}

TEST_F(CryptoStreamManagerTest, PostHandshakeDataComesFromTheOneRTTStream) {
  EXPECT_FALSE(manager_.GetPostHandshakeData(1000).has_value());
  // Written straight to the stream, as the manager has no method for queuing output.
  ASSERT_TRUE(one_rtt_.Write(base::Bytes(10, 7)).has_value());
  auto frame = manager_.GetPostHandshakeData(1000);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->Data, base::Bytes(10, 7));
  EXPECT_FALSE(manager_.GetPostHandshakeData(1000).has_value());
}

TEST(CryptoStreamManagerDeathTest, ImpossibleLevelsStop) {
  cryptoStream a, b, c;
  cryptoStreamManager m(a, b, c);
  // Each death test runs its statement in a child process, so the first panic does not prevent the
  // second check.
  EXPECT_DEATH((void)m.Drop(EncryptionLevel::k1RTT), "dropped unexpected encryption level: 1-RTT");
  EXPECT_DEATH((void)m.GetCryptoData(EncryptionLevel::k0RTT),
               "received CRYPTO frame with unexpected encryption level: 0-RTT");
}

}  // namespace
}  // namespace quic
