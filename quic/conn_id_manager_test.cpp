/*
 * Drives the manager of the peer's connection IDs through storing, switching, retiring and
 * lending, and watches it through recorded callbacks. Frame(seq) derives ID and token from the
 * number, so the ID in use shows which sequence number is active: 0x11 is 1, 0x12 is 2. The
 * fixture starts with ID(0x01) as sequence 0 and without a reset token. retired_ lists the
 * sequence numbers in the order their RETIRE_CONNECTION_ID frames were queued, and many tests
 * compare it whole to pin down that order.
 */
#include "quic/conn_id_manager.h"

#include <gtest/gtest.h>

#include <vector>

#include "quic/internal/qerr/errors.h"

namespace quic {
namespace {

using protocol::ConnectionID;
using protocol::ParseConnectionID;
using protocol::StatelessResetToken;

ConnectionID ID(uint8_t b) { return ParseConnectionID(base::Bytes(4, b)); }
// A token filled with one byte, so that a recorded token can be matched to its ID at a glance.
StatelessResetToken Token(uint8_t b) {
  StatelessResetToken t{};
  t.fill(b);
  return t;
}
// The peer's ID number `seq`: bytes and token derived from the number.
wire::NewConnectionIDFrame Frame(uint64_t seq, uint64_t retire_prior_to = 0) {
  // The default Retire Prior To of 0 asks for no retirement, so such a frame just offers an ID.
  wire::NewConnectionIDFrame f;
  f.SequenceNumber = seq;
  f.RetirePriorTo = retire_prior_to;
  f.ConnectionID = ID(static_cast<uint8_t>(0x10 + seq));
  f.StatelessResetToken = Token(static_cast<uint8_t>(0x10 + seq));
  return f;
}

// Holds one manager and the record of its callbacks. The initial ID is a constructor parameter so
// that a derived fixture can start with an empty one.
class ConnIDManagerTest : public testing::Test {
 protected:
  explicit ConnIDManagerTest(ConnectionID initial = ID(0x01))
      : m_(initial, connIDManagerCallbacks{
                        .addStatelessResetToken =
                            [this](const StatelessResetToken& t) { tokens_added_.push_back(t); },
                        .removeStatelessResetToken =
                            [this](const StatelessResetToken& t) { tokens_removed_.push_back(t); },
                        .queueControlFrame =
                            [this](std::unique_ptr<wire::Frame> f) {
                              // The manager is expected to queue just this frame type; its
                              // sequence number is all the tests need.
                              auto* r = dynamic_cast<wire::RetireConnectionIDFrame*>(f.get());
                              ASSERT_NE(r, nullptr) << f->String();
                              retired_.push_back(r->SequenceNumber);
                            },
                    }) {}

  void AddAll(std::initializer_list<uint64_t> seqs) {
    // An ASSERT in a helper returns from the helper alone, so the number is printed to show which
    // Add failed.
    for (uint64_t s : seqs) ASSERT_TRUE(m_.Add(Frame(s)).has_value()) << s;
  }
  // Sends packets until Get switches away from the ID in use; the number sent, or -1.
  int PacketsUntilSwitch(int limit) {
    // This first Get may itself perform a switch that is already due. Counting starts from the ID
    // it returns.
    const ConnectionID before = m_.Get();
    for (int n = 1; n <= limit; ++n) {
      m_.SentPacket();
      // Get runs after each packet, so the count returned is the drawn threshold itself, provided
      // two IDs are queued.
      if (m_.Get() != before) return n;
    }
    return -1;
  }

  // Declared before m_, so the vectors exist before the manager whose callbacks write to them and
  // are destroyed after it.
  std::vector<StatelessResetToken> tokens_added_, tokens_removed_;
  std::vector<uint64_t> retired_;
  connIDManager m_;
};

TEST_F(ConnIDManagerTest, QueueHoldsThreeAndRejectsTheFourth) {
  AddAll({1, 2, 3});
  // Number 0 is in use and takes no place in the queue, so 1 to 3 fill it and 4 makes it four
  // long.
  auto fourth = m_.Add(Frame(4));
  ASSERT_FALSE(fourth.has_value());
  const auto* te = fourth.error().As<qerr::TransportError>();
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->ErrorCode, qerr::TransportErrorCode::kConnectionIDLimitError);
  EXPECT_EQ(te->ErrorMessage, "");
}

TEST_F(ConnIDManagerTest, RepeatsAndConflicts) {
  AddAll({1, 3});
  ASSERT_TRUE(m_.Add(Frame(2)).has_value());  // reordered: goes in between
  ASSERT_TRUE(m_.Add(Frame(3)).has_value());  // retransmission
  // With 1, 2 and 3 each stored once, a fourth entry goes over the limit. Had one of them been
  // lost, this Add would succeed.
  auto fourth = m_.Add(Frame(4));
  ASSERT_FALSE(fourth.has_value()) << "the repeat must not have been stored twice or dropped";

  struct Case {
    const char* name;
    wire::NewConnectionIDFrame frame;
    const char* error;
  };
  // Number 2 is still queued, so both altered copies are compared with the stored entry. The
  // conflict is returned before the queue length is checked, so the overfull queue does not hide
  // it.
  wire::NewConnectionIDFrame other_id = Frame(2);
  other_id.ConnectionID = ID(0x77);
  wire::NewConnectionIDFrame other_token = Frame(2);
  other_token.StatelessResetToken = Token(0x77);
  const Case cases[] = {
      {"same number, other ID", other_id,
       "received conflicting connection IDs for sequence number 2"},
      {"same number and ID, other token", other_token,
       "received conflicting stateless reset tokens for sequence number 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = m_.Add(c.frame);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
    // As<TransportError> gives null because the conflict is reported as a bare message without a
    // transport error code.
    EXPECT_EQ(got.error().As<qerr::TransportError>(), nullptr);  // a plain error
  }
}

TEST_F(ConnIDManagerTest, OldNumbersAreRetiredAtOnceAndNotStored) {
  AddAll({1});
  m_.SetHandshakeComplete();
  EXPECT_EQ(m_.Get(), ID(0x11));  // switched to 1, retiring 0
  EXPECT_EQ(retired_, (std::vector<uint64_t>{0}));
  AddAll({0});  // a late copy of the retired handshake ID
  // The number is below the active 1, so it is answered with a second retirement.
  EXPECT_EQ(retired_, (std::vector<uint64_t>{0, 0}));
  AddAll({2, 3, 4});  // the late copy took no place in the queue
}

TEST_F(ConnIDManagerTest, RetirePriorToRetiresQueuedAndActive) {
  // Without a completed handshake 0 stays in use, so the switch below can only come from Retire
  // Prior To.
  AddAll({1, 2});
  ASSERT_TRUE(m_.Add(Frame(3, 2)).has_value());
  // 1 leaves the queue, and 0 in use is replaced by 2 at once, handshake or not.
  EXPECT_EQ(retired_, (std::vector<uint64_t>{1, 0}));
  EXPECT_EQ(m_.Get(), ID(0x12));
  // Number 0 had no token, so this switch adds one without removing any.
  EXPECT_EQ(tokens_added_, (std::vector<StatelessResetToken>{Token(0x12)}));

  // 3 is not below Retire Prior To 3, so it stays queued and replaces 2, which is below it. 4
  // remains as the spare.
  ASSERT_TRUE(m_.Add(Frame(4, 3)).has_value());
  EXPECT_EQ(retired_, (std::vector<uint64_t>{1, 0, 2}));
  EXPECT_EQ(m_.Get(), ID(0x13));
  EXPECT_EQ(tokens_removed_, (std::vector<StatelessResetToken>{Token(0x12)}));
  EXPECT_EQ(tokens_added_.back(), Token(0x13));
}

TEST_F(ConnIDManagerTest, FirstSwitchWaitsForHandshakeCompletion) {
  AddAll({1});
  // More packets than the largest threshold, 14999, to show that the count alone causes no switch
  // before the handshake completes.
  for (int i = 0; i < 20000; ++i) m_.SentPacket();
  EXPECT_EQ(m_.Get(), ID(0x01));
  m_.SetHandshakeComplete();
  EXPECT_EQ(m_.Get(), ID(0x11));
  EXPECT_EQ(retired_, (std::vector<uint64_t>{0}));
  EXPECT_EQ(tokens_added_, (std::vector<StatelessResetToken>{Token(0x11)}));
}

TEST_F(ConnIDManagerTest, LaterSwitchesNeedTwoQueuedAndEnoughPackets) {
  m_.SetHandshakeComplete();
  AddAll({1, 2});
  ASSERT_EQ(m_.Get(), ID(0x11));
  // After the switch to 1 just 2 is queued, and a later switch needs two, however many packets are
  // sent.
  EXPECT_EQ(PacketsUntilSwitch(20000), -1) << "switched with one ID queued";
  AddAll({3});  // two queued, and far more packets sent than any threshold
  EXPECT_EQ(m_.Get(), ID(0x12));
  // The switch to 2 left 3 alone in the queue and reset the packet count. With 4 added, the
  // threshold decides again.
  AddAll({4});
  const int n = PacketsUntilSwitch(20000);
  // The threshold comes from the default random source, so the test can check its range but not an
  // exact value.
  EXPECT_GE(n, 5000);
  EXPECT_LE(n, 14999);
  EXPECT_EQ(m_.Get(), ID(0x13));
  EXPECT_EQ(retired_, (std::vector<uint64_t>{0, 1, 2}));
}

TEST_F(ConnIDManagerTest, StatelessResetTokenFollowsTheIDInUse) {
  m_.SetStatelessResetToken(Token(0xaa));
  EXPECT_EQ(tokens_added_, (std::vector<StatelessResetToken>{Token(0xaa)}));
  // Replaces the ID but keeps sequence number 0 and its token, which is why 0xaa is the token
  // withdrawn at the switch below.
  m_.ChangeInitialConnID(ID(0x02));
  EXPECT_EQ(m_.Get(), ID(0x02));
  AddAll({1});
  m_.SetHandshakeComplete();
  (void)m_.Get();
  EXPECT_EQ(tokens_removed_, (std::vector<StatelessResetToken>{Token(0xaa)}));
  // Number 1 is in use by now, so Close withdraws its token, 0x11.
  m_.Close();
  EXPECT_EQ(tokens_removed_, (std::vector<StatelessResetToken>{Token(0xaa), Token(0x11)}));
}

TEST_F(ConnIDManagerTest, PathProbesBorrowQueuedIDs) {
  // Nothing is queued yet, and the ID in use is not lent out.
  EXPECT_EQ(m_.GetConnIDForPath(0), std::nullopt);
  AddAll({1, 2});
  EXPECT_EQ(m_.GetConnIDForPath(0), ID(0x11));
  EXPECT_EQ(m_.GetConnIDForPath(0), ID(0x11));  // the path keeps its loan
  EXPECT_EQ(m_.GetConnIDForPath(1), ID(0x12));
  // Paths 0 and 1 hold both IDs, so the queue is empty again.
  EXPECT_EQ(m_.GetConnIDForPath(2), std::nullopt);
  m_.RetireConnIDForPath(0);
  // A loan that has been returned and a path that had none are both ignored, so a single
  // retirement is recorded.
  m_.RetireConnIDForPath(0);
  m_.RetireConnIDForPath(7);
  EXPECT_EQ(retired_, (std::vector<uint64_t>{1}));
  // A Retire Prior To above a loan takes it back; numbers below a loan are old.
  ASSERT_TRUE(m_.Add(Frame(3, 3)).has_value());
  // 1 went back earlier, 2 is taken from path 1, and 0 follows last because the switch comes after
  // the new ID is stored.
  EXPECT_EQ(retired_, (std::vector<uint64_t>{1, 2, 0}));
  EXPECT_EQ(m_.Get(), ID(0x13));
  // Path 1 has lost its loan, and 3 went straight from the queue into use, so no spare is left for
  // a new one.
  EXPECT_EQ(m_.GetConnIDForPath(1), std::nullopt);
}

// Starts the manager with an empty destination ID, the state in which the peer uses no connection
// IDs.
class ZeroLengthConnIDManagerTest : public ConnIDManagerTest {
 protected:
  ZeroLengthConnIDManagerTest() : ConnIDManagerTest(ConnectionID()) {}
};

TEST_F(ZeroLengthConnIDManagerTest, RefusesNewIDsAndLendsTheEmptyOne) {
  auto got = m_.Add(Frame(1));
  ASSERT_FALSE(got.has_value());
  const auto* te = got.error().As<qerr::TransportError>();
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->ErrorCode, qerr::TransportErrorCode::kProtocolViolation);
  EXPECT_EQ(te->ErrorMessage,
            "received NEW_CONNECTION_ID frame but zero-length connection IDs are in use");
  // An empty ID, not nullopt: the probe can be sent, and no loan is recorded that would have to be
  // retired.
  EXPECT_EQ(m_.GetConnIDForPath(0), ConnectionID());
  m_.RetireConnIDForPath(0);
  EXPECT_TRUE(retired_.empty());
}

TEST(ConnIDManagerDeathTest, MisuseAfterCloseOrFirstSwitchStops) {
  // Each death test runs its block in a child process, so it builds its own manager there, with
  // callbacks that do nothing.
  auto make = [] {
    return std::make_unique<connIDManager>(
        ID(0x01), connIDManagerCallbacks{.addStatelessResetToken = [](auto&) {},
                                         .removeStatelessResetToken = [](auto&) {},
                                         .queueControlFrame = [](auto) {}});
  };
  EXPECT_DEATH(
      {
        auto m = make();
        m->Close();
        (void)m->Get();
      },
      "connection ID manager is closed");
  // Frame(1, 1) asks to retire 0, which switches to 1 at once without a completed handshake.
  // Changing the initial ID afterwards panics because the active number is no longer 0.
  EXPECT_DEATH(
      {
        auto m = make();
        (void)m->Add(Frame(1, 1));
        m->ChangeInitialConnID(ID(0x02));
      },
      "expected first connection ID to have sequence number 0");
}

}  // namespace
}  // namespace quic
