/*
 * Runs a connection against a fake socket and, through it, checks the size, segment size, ECN
 * marking, batch and time of what is sent. Loss recovery is scripted, so a test decides what the
 * loop is told about sending, marking and pacing. Handshake flags, scripted answers and datagrams
 * are set before Start, because from then on the loop runs alongside the test. A test then waits
 * for a number of writes, ends the connection with destroy, which adds no write of its own, and
 * reads the record. Where the connection ends by itself, the test waits for that and looks at the
 * error from the run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include "quic/connection.h"
#include "quic/testing/connection_fixture.h"
#include "quic/testing/connection_peer.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using ackhandler::SendMode;
using protocol::ECN;
using protocol::EncryptionLevel;
using testing::ConnectionFixture;
using testing::FakeSendConn;
using ::testing::HasSubstr;
using ::testing::Not;

// The server's maximum packet size before MTU discovery.
constexpr size_t kMaxSize = 1200;
// A 1-RTT packet to an 8-byte ID with a 2-byte packet number: 11 header bytes and the 16-byte
// tag; a DATAGRAM frame with a 2-byte length: 3 more.
constexpr size_t kFullDatagram = kMaxSize - 11 - 16 - 3;

// Past the handshake, with scripted loss recovery: the send path after confirmation.
ConnectionFixture::Options ConfirmedServer() {
  // Leaves the handshake flags alone: a test sets them on the fixture's connection, through
  // MarkConfirmed or connectionPeer.
  ConnectionFixture::Options o;
  o.levels = {EncryptionLevel::k1RTT};
  o.scripted_loss_recovery = true;
  o.capabilities = {.DF = true, .GSO = true, .ECN = true};
  return o;
}

// Writes straight into the connection's state, so it has to come before Start. With completion
// alone the coalescing packer would be used instead.
void MarkConfirmed(connection& c) {
  connectionPeer::HandshakeComplete(c) = true;
  connectionPeer::HandshakeConfirmed(c) = true;
}

// Real time only as the window in which a spinning loop would show.
void ObservationWindow() { std::this_thread::sleep_for(20ms); }

TEST(ConnectionSendTest, GSOBatchesFullSizePacketsOfOneMarking) {
  struct Case {
    const char* name;
    int ect0_calls;  // ECNMode answers ECT(0) this often, then ECT(1)
    std::vector<std::pair<size_t, ECN>> writes;
  };
  // 500 bytes of payload plus the same 30 bytes of overhead as a full packet: 530.
  const size_t last = 500 + 11 + 16 + 3;
  const Case cases[] = {
      {"one marking: one write", 1000, {{3 * kMaxSize + last, ECN::kECT0}}},
      {"marking changes after the second",
       2,
       {{2 * kMaxSize, ECN::kECT0}, {kMaxSize + last, ECN::kECT1}}},
  };
  // Three full packets and one of 530 bytes: under one marking they make a single write of 3 *
  // 1200 + 530 = 4130 bytes. If the marking changes after two packets, the write is cut there,
  // giving 2400 and 1730 bytes, since one write carries one marking.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ConnectionFixture f(ConfirmedServer());
    MarkConfirmed(*f.c);
    int calls = 0;
    f.loss->ecn = [&] { return ++calls <= tc.ect0_calls ? ECN::kECT0 : ECN::kECT1; };
    // All four are queued before Start, so the first pass finds them together; otherwise the
    // grouping would depend on timing.
    for (size_t len : {kFullDatagram, kFullDatagram, kFullDatagram, size_t{500}}) {
      f.QueueDatagram(len);
    }
    f.Start();
    ASSERT_TRUE(f.conn->WaitForWrites(tc.writes.size(), 10s));
    f.c->destroy(base::Error("done"));
    const auto writes = f.conn->Writes();
    ASSERT_EQ(writes.size(), tc.writes.size());
    for (size_t i = 0; i < writes.size(); ++i) {
      EXPECT_EQ(writes[i].data.size(), tc.writes[i].first) << "write " << i;
      // The segment size stays 1200 even though the last segment is shorter.
      EXPECT_EQ(writes[i].gso_size, kMaxSize) << "write " << i;
      EXPECT_EQ(writes[i].ecn, tc.writes[i].second) << "write " << i;
    }
    // Loss recovery still counts four packets, however few writes carried them.
    ASSERT_EQ(f.loss->sent.size(), 4u);
    for (const auto& s : f.loss->sent) EXPECT_EQ(s.level, EncryptionLevel::k1RTT);
  }
}

TEST(ConnectionSendTest, WithoutGSOPacketsOfOneMarkingShareABatchWrite) {
  ConnectionFixture::Options o = ConfirmedServer();
  o.capabilities.GSO = false;
  ConnectionFixture f(o);
  MarkConfirmed(*f.c);
  int calls = 0;
  // The first two answers are ECT(0), later ones ECT(1), so the marking changes in the middle of
  // the queue.
  f.loss->ecn = [&] { return ++calls <= 2 ? ECN::kECT0 : ECN::kECT1; };
  for (size_t len : {kFullDatagram, kFullDatagram, kFullDatagram, size_t{500}}) {
    f.QueueDatagram(len);
  }
  f.Start();
  ASSERT_TRUE(f.conn->WaitForWrites(4, 10s));
  f.c->destroy(base::Error("done"));
  const auto writes = f.conn->Writes();
  ASSERT_EQ(writes.size(), 4u);
  // The batch number ties together packets handed over in one go: two with ECT(0), then two with
  // ECT(1).
  const std::pair<int, ECN> want[] = {
      {1, ECN::kECT0}, {1, ECN::kECT0}, {2, ECN::kECT1}, {2, ECN::kECT1}};
  for (size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(writes[i].data.size(), i < 3 ? kMaxSize : 500u + 11 + 16 + 3);
    EXPECT_EQ(writes[i].gso_size, 0) << "each packet a datagram of its own";
    EXPECT_EQ(writes[i].batch, want[i].first);
    EXPECT_EQ(writes[i].ecn, want[i].second);
  }
}

TEST(ConnectionSendTest, MTUProbeGoesAloneWithoutSegmentSize) {
  ConnectionFixture f(ConfirmedServer());
  MarkConfirmed(*f.c);
  connectionPeer::MtuDiscoverer(*f.c) = std::make_unique<mtuFinder>(
      connectionPeer::RttStats(*f.c), kMaxSize, 1452, /*tracer=*/nullptr);
  // Started one second in the past, so that a probe is already due when the loop first sends.
  connectionPeer::MtuDiscoverer(*f.c)->Start(f.clock.Now() - 1s);
  f.QueueDatagram(100);
  f.QueueDatagram(100);
  f.Start();
  ASSERT_TRUE(f.conn->WaitForWrites(2, 10s));
  f.c->destroy(base::Error("done"));
  const auto writes = f.conn->Writes();
  ASSERT_GE(writes.size(), 2u);
  // The probe tries the middle of the search range: (1200 + 1452) / 2 = 1326 bytes. As it is
  // larger than the normal packet size, it cannot be a segment of a batch.
  EXPECT_EQ(writes[0].data.size(), (kMaxSize + 1452) / 2);
  EXPECT_EQ(writes[0].gso_size, 0);
  EXPECT_NE(writes[1].data.size(), writes[0].data.size());
  ASSERT_FALSE(f.loss->sent.empty());
  EXPECT_TRUE(f.loss->sent[0].mtu_probe);
  EXPECT_FALSE(f.loss->sent[1].mtu_probe);
}

TEST(ConnectionSendTest, LoneOneRTTPacketIsLoggedAsSuch) {
  ConnectionFixture::Options o = ConfirmedServer();
  o.logger = utils::Logger(utils::LogLevel::kDebug);
  ConnectionFixture f(std::move(o));
  connectionPeer::HandshakeComplete(*f.c) = true;  // not confirmed: the coalescing packer is used
  f.QueueDatagram(100);
  ::testing::internal::CaptureStderr();
  f.Start();
  ASSERT_TRUE(f.conn->WaitForWrites(1, 10s));
  f.c->destroy(base::Error("done"));
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Taken from the write itself, so the size in the log must agree with what was really sent.
  const size_t size = f.conn->Writes()[0].data.size();
  EXPECT_THAT(log, HasSubstr(fmt::format("-> Sending packet 0 ({} bytes) for connection {}, "
                                         "1-RTT (ECN: {})",
                                         size, ConnectionFixture::kInitialDestConnID.String(),
                                         protocol::String(ECN::kNon))));
  EXPECT_THAT(log, Not(HasSubstr("coalesced")));
}

TEST(ConnectionSendTest, FailedWriteDestroysTheConnectionWithItsError) {
  ConnectionFixture f(ConfirmedServer());
  MarkConfirmed(*f.c);
  // The errno is wrapped in another error on purpose: it must still be found in both the run's
  // result and the context's cause.
  f.conn->FailWrites(base::Wrap(base::Errno(ENETUNREACH), "sendmsg"));
  f.QueueDatagram(100);
  f.Start();
  ASSERT_TRUE(f.WaitEnded());
  EXPECT_TRUE(base::IsErrno(f.RunResult(), ENETUNREACH)) << f.RunResult().Message();
  EXPECT_TRUE(base::IsErrno(f.c->Context().Cause(), ENETUNREACH));
  EXPECT_TRUE(f.conn->Writes().empty()) << "destroyed: no CONNECTION_CLOSE was written";
}

TEST(ConnectionSendTest, QueuedDatagramUnderPacingLeavesAtTheDeadlineWithoutSpinning) {
  ConnectionFixture f(ConfirmedServer());
  MarkConfirmed(*f.c);
  const base::Time release = f.clock.Now() + 7ms;
  // The answer depends on the time the loop passes in, so moving the clock to the release instant
  // is enough to allow sending.
  f.loss->send_mode = [release](base::Time now) {
    return now < release ? SendMode::kSendPacingLimited : SendMode::kSendAny;
  };
  // Gives the loop an instant to arm its timer for; the send mode alone says only that it must
  // wait.
  f.loss->time_until_send = release;
  f.QueueDatagram(100);
  f.Start();

  ASSERT_TRUE(f.loss->send_mode_calls.WaitFor(1, 10s));
  ObservationWindow();
  // A few passes are normal around start-up, hence 6 and not 1; a loop that spun for 20 ms would
  // go far beyond that.
  EXPECT_LE(f.loss->send_mode_calls.Load(), 6) << "the loop spins while pacing holds the datagram";
  EXPECT_TRUE(f.conn->Writes().empty());

  ASSERT_TRUE(
      f.SetClockUntil(release, [&](base::Duration d) { return f.conn->WaitForWrites(1, d); }));
  // Equality rules out both an early send and one put off to a later wake-up.
  EXPECT_EQ(f.conn->Writes()[0].at, release);
  f.c->destroy(base::Error("done"));
}

TEST(ConnectionSendTest, InvalidSendModeClosesTheConnection) {
  ConnectionFixture f(ConfirmedServer());
  // A value outside the modes the loop handles must end the run with an error that names the
  // number.
  f.loss->send_mode = [](base::Time) { return static_cast<SendMode>(9); };
  f.QueueDatagram(10);  // wakes the loop
  connectionPeer::HandshakeComplete(*f.c) = true;
  f.Start();
  ASSERT_TRUE(f.WaitEnded());
  EXPECT_THAT(f.RunResult().Message(), HasSubstr("BUG: invalid send mode 9"));
}

}  // namespace
}  // namespace quic
