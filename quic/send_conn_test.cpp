/*
 * Checks what a connection from newSendConn passes to its raw connection: the destination, control
 * bytes, segment size and ECN mark of each datagram, and which send errors it absorbs or returns.
 * The tests build it over a FakeRawConn, and the error tests script coming failures with FailNext.
 * Writes then lists the datagrams that went through, while Attempts also counts failed calls, so
 * the two together reveal retries and fallbacks.
 */
#include "quic/send_conn.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cerrno>

#include "quic/sys_conn_oob.h"
#include "quic/testing/fake_raw_conn.h"
#include "quic/udp_socket.h"

namespace quic {
namespace {

using testing::FakeRawConn;

PacketInfo Info(const char* ip, uint32_t if_index = 0) {
  return PacketInfo{.addr = *base::Endpoint::FromIP(ip, 0), .if_index = if_index};
}

struct SendConnFixture {
  std::shared_ptr<FakeRawConn> raw = std::make_shared<FakeRawConn>();
  base::Endpoint remote = *base::Endpoint::FromIP("192.0.2.7", 4433);
  std::unique_ptr<sconn> conn;
  explicit SendConnFixture(PacketInfo info = {}) {
    // Set before newSendConn, because the connection settles its local address at creation.
    raw->local_ = *base::Endpoint::FromIP("0.0.0.0", 9000);
    conn = newSendConn(raw, remote, info, utils::Logger());
  }
};

TEST(SendConnTest, LocalAddressAndControlBytesComeFromThePacketInfo) {
  SendConnFixture f(Info("127.0.0.2", 3));
  EXPECT_EQ(f.conn->LocalAddr().String(), "127.0.0.2:9000");
  ASSERT_TRUE(f.conn->Write(base::Bytes(100, 1), 0, protocol::ECN::kUnsupported));
  ASSERT_EQ(f.raw->Writes().size(), 1u);
  EXPECT_EQ(f.raw->Writes()[0].oob, OOB(Info("127.0.0.2", 3)));

  f.conn->ChangeRemoteAddr(*base::Endpoint::FromIP("198.51.100.1", 1), Info("127.0.0.3"));
  EXPECT_EQ(f.conn->RemoteAddr().String(), "198.51.100.1:1");
  EXPECT_EQ(f.conn->LocalAddr().String(), "127.0.0.2:9000");  // fixed at creation
  ASSERT_TRUE(f.conn->Write(base::Bytes(10, 1), 0, protocol::ECN::kUnsupported));
  EXPECT_EQ(f.raw->Writes()[1].addr.String(), "198.51.100.1:1");
  EXPECT_EQ(f.raw->Writes()[1].oob, OOB(Info("127.0.0.3")));

  // A probe to another address carries no control bytes of the path.
  ASSERT_TRUE(f.conn->WriteTo(base::Bytes(5, 2), *base::Endpoint::FromIP("203.0.113.9", 2)));
  EXPECT_TRUE(f.raw->Writes()[2].oob.empty());
  EXPECT_EQ(f.raw->Writes()[2].gso_size, 0);
  EXPECT_EQ(f.raw->Writes()[2].ecn, protocol::ECN::kUnsupported);
}

TEST(SendConnTest, WithoutPacketInfoTheSocketsAddressStays) {
  SendConnFixture f;
  EXPECT_EQ(f.conn->LocalAddr().String(), "0.0.0.0:9000");
  ASSERT_TRUE(f.conn->Write(base::Bytes(10, 1), 0, protocol::ECN::kUnsupported));
  EXPECT_TRUE(f.raw->Writes()[0].oob.empty());
}

TEST(SendConnTest, SegmentationFailureFallsBackToSinglePackets) {
  struct Case {
    const char* name;
    size_t len;
    std::vector<size_t> pieces;
  };
  const Case cases[] = {
      {"four full segments", 4 * 1400, {1400, 1400, 1400, 1400}},
      {"shorter last segment", 3 * 1400 + 600, {1400, 1400, 1400, 600}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendConnFixture f;
    // Only the batch fails; the attempts after it succeed, so the pieces all arrive.
    f.raw->FailNext({SyscallError("sendmsg", EIO)});
    EXPECT_TRUE(f.conn->capabilities().GSO);
    base::Bytes batch(c.len);
    // Each byte holds its segment number: byte 1399 is 0, byte 1400 is 1, and the last byte of the
    // 4800-byte case is 4799 / 1400 = 3. A piece cut at the wrong offset or sent twice would
    // therefore show in its contents.
    for (size_t i = 0; i < batch.size(); ++i) batch[i] = static_cast<uint8_t>(i / 1400);
    ASSERT_TRUE(f.conn->Write(batch, 1400, protocol::ECN::kECT0));
    const auto writes = f.raw->Writes();
    ASSERT_EQ(writes.size(), c.pieces.size());
    size_t offset = 0;
    for (size_t i = 0; i < writes.size(); ++i) {
      EXPECT_EQ(writes[i].data.size(), c.pieces[i]);
      EXPECT_EQ(writes[i].data,
                base::Bytes(batch.begin() + offset, batch.begin() + offset + c.pieces[i]));
      EXPECT_EQ(writes[i].gso_size, 0);
      EXPECT_EQ(writes[i].ecn, protocol::ECN::kECT0);
      offset += c.pieces[i];
    }
    EXPECT_FALSE(f.conn->capabilities().GSO);
  }
}

TEST(SendConnTest, FallbackReturnsTheFirstFailingPiece) {
  SendConnFixture f;
  // One entry is used per attempt, and nullopt lets that attempt succeed: the batch fails with
  // EIO, the first piece goes out, the second fails with ENOBUFS. The remaining two pieces are not
  // tried.
  f.raw->FailNext({SyscallError("sendmsg", EIO), std::nullopt, SyscallError("sendmsg", ENOBUFS)});
  auto written = f.conn->Write(base::Bytes(4 * 1400), 1400, protocol::ECN::kUnsupported);
  ASSERT_FALSE(written);
  EXPECT_TRUE(base::IsErrno(written.error(), ENOBUFS));
  EXPECT_EQ(f.raw->Attempts(), 3);  // the batch, one piece, the failing piece: no more
}

TEST(SendConnTest, EIOWithoutSegmentSizeIsAPlainWriteError) {
  SendConnFixture f;
  f.raw->FailNext({SyscallError("sendmsg", EIO)});
  auto written = f.conn->Write(base::Bytes(1200), 0, protocol::ECN::kUnsupported);
  ASSERT_FALSE(written);
  EXPECT_TRUE(base::IsErrno(written.error(), EIO));
  EXPECT_EQ(f.raw->Attempts(), 1);
  // A write with segment size 0 says nothing about segmentation, so its EIO must not turn GSO off.
  EXPECT_TRUE(f.conn->capabilities().GSO);
}

TEST(SendConnTest, PermissionErrorIsRetriedOnTheFirstWriteOnly) {
  struct Case {
    const char* name;
    bool write_once_first;
    std::vector<std::optional<base::Error>> failures;
    int attempts;
    bool ok;
  };
  // The retry depends on the call named in the error as well as on errno: EPERM from sendmsg is
  // retried, EPERM from poll is not.
  const auto eperm = SyscallError("sendmsg", EPERM);
  const Case cases[] = {
      {"first write retried", false, {eperm}, 2, true},
      {"retried once only", false, {eperm, eperm}, 2, false},
      {"later write not retried", true, {eperm}, 1, false},
      {"other calls not retried", false, {SyscallError("poll", EPERM)}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendConnFixture f;
    if (c.write_once_first) {
      ASSERT_TRUE(f.conn->Write(base::Bytes(1), 0, {}));
    }
    // Leaves the preliminary write out of the count, so that attempts covers only the write under
    // test.
    const int before = f.raw->Attempts();
    f.raw->FailNext(c.failures);
    EXPECT_EQ(f.conn->Write(base::Bytes(1), 0, {}).has_value(), c.ok);
    EXPECT_EQ(f.raw->Attempts() - before, c.attempts);
  }
}

}  // namespace
}  // namespace quic
