/*
 * Checks the issuing and retiring of an endpoint's own connection IDs against a fake ID source and
 * recording callbacks. The fixture's callbacks append what they receive to vectors, and the tests
 * compare those vectors with the expected IDs, sequence numbers and order. Frames are recorded in
 * issue order starting at sequence 1, so without an earlier retirement frames_[i] carries number i
 * + 1. The connection ID generators built by the tests refer to the fixture's vectors and
 * resetter, so they must not outlive it.
 */
#include "quic/conn_id_generator.h"

#include <gtest/gtest.h>

#include <vector>

#include "quic/internal/qerr/errors.h"
#include "quic/internal/wire/connection_id_frames.h"

namespace quic {
namespace {

using protocol::ConnectionID;
using protocol::ParseConnectionID;

// An ID of `len` copies of one byte, so that expected values are easy to write down: ID(0xcd, 8)
// is eight bytes of 0xcd.
ConnectionID ID(uint8_t b, int len = 4) { return ParseConnectionID(base::Bytes(len, b)); }

// Hands out IDs 0x11…, 0x12…, …, or fails once asked to.
class FakeGenerator final : public ConnectionIDGenerator {
 public:
  explicit FakeGenerator(int len) : len_(len) {}
  int ConnectionIDLen() const override { return len_; }
  base::Result<ConnectionID> GenerateConnectionID() override {
    // Checked before next_ moves, so a failed call uses up no ID.
    if (fail_) return std::unexpected(base::Error("generator broke"));
    return ID(next_++, len_);
  }
  bool fail_ = false;

 private:
  int len_;
  uint8_t next_ = 0x11;
};

class ConnIDGeneratorTest : public testing::Test {
 protected:
  // Each generator made here starts with ID(0x01) as sequence 0. Passing `client_dest` mimics a
  // server, leaving it out a client.
  connIDGenerator MakeGenerator(ConnectionIDGenerator& gen,
                                std::optional<ConnectionID> client_dest = std::nullopt) {
    return connIDGenerator(
        gen, ID(0x01), client_dest, *resetter_,
        connIDGeneratorCallbacks{
            .addConnectionID = [this](const ConnectionID& id) { added_.push_back(id); },
            .removeConnectionID = [this](const ConnectionID& id) { removed_.push_back(id); },
            .retireConnectionID = [this](const ConnectionID& id) { retired_.push_back(id); },
            .replaceWithClosed =
                [this](const std::vector<ConnectionID>& ids, base::Bytes packet) {
                  replaced_ = ids;
                  close_packet_ = std::move(packet);
                },
            .queueControlFrame =
                [this](std::unique_ptr<wire::Frame> f) {
                  // The generator is expected to queue just this frame type. The frame is copied
                  // because the unique_ptr frees it when the callback returns.
                  auto* ncid = dynamic_cast<wire::NewConnectionIDFrame*>(f.get());
                  ASSERT_NE(ncid, nullptr) << f->String();
                  frames_.push_back(*ncid);
                },
        });
  }
  std::vector<uint64_t> Sequences() const {
    std::vector<uint64_t> out;
    for (const auto& f : frames_) out.push_back(f.SequenceNumber);
    return out;
  }

  // The real resetter with a fixed key, so a test can compute the expected token for an ID by
  // asking the same object.
  std::unique_ptr<statelessResetter> resetter_ = *newStatelessResetter(StatelessResetKey{7});
  FakeGenerator gen_{4};
  std::vector<ConnectionID> added_, removed_, retired_, replaced_;
  base::Bytes close_packet_;
  std::vector<wire::NewConnectionIDFrame> frames_;
};

TEST_F(ConnIDGeneratorTest, IssuesUpToTheSmallerOfPeerLimitAndSix) {
  struct Case {
    uint64_t limit;
    size_t issued;
  };
  // The handshake ID counts toward the limit: 2 leaves room for one more, 8 is cut to 6 and leaves
  // five, and 1 is already met.
  for (const Case& c : {Case{2, 1}, Case{4, 3}, Case{8, 5}, Case{1, 0}}) {
    SCOPED_TRACE(c.limit);
    // The callbacks write to the fixture's vectors, which outlive the loop's generators, so the
    // frames of the previous case have to go first.
    frames_.clear();
    FakeGenerator gen(4);
    connIDGenerator g = MakeGenerator(gen);
    ASSERT_TRUE(g.SetMaxActiveConnIDs(c.limit).has_value());
    EXPECT_EQ(frames_.size(), c.issued);
  }
}

TEST_F(ConnIDGeneratorTest, FramesCarryRoutedIDsAndTheirTokens) {
  connIDGenerator g = MakeGenerator(gen_);
  ASSERT_TRUE(g.SetMaxActiveConnIDs(8).has_value());
  EXPECT_EQ(Sequences(), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  ASSERT_EQ(added_.size(), 5u);
  // Routing and announcing happen in the same step for each ID, so both vectors line up index by
  // index.
  for (size_t i = 0; i < frames_.size(); ++i) {
    EXPECT_EQ(frames_[i].RetirePriorTo, 0u);
    EXPECT_EQ(frames_[i].ConnectionID, added_[i]);
    EXPECT_EQ(frames_[i].StatelessResetToken, resetter_->GetStatelessResetToken(added_[i]));
  }
  // A second application of the same limit issues nothing more.
  ASSERT_TRUE(g.SetMaxActiveConnIDs(8).has_value());
  EXPECT_EQ(frames_.size(), 5u);
}

TEST_F(ConnIDGeneratorTest, RetireReplacesAllButTheHandshakeID) {
  connIDGenerator g = MakeGenerator(gen_);
  ASSERT_TRUE(g.SetMaxActiveConnIDs(8).has_value());
  // Index 2 is sequence number 3. It is copied now because later frames may reallocate the vector.
  const ConnectionID third = frames_[2].ConnectionID;
  // Stands for the ID the retiring packet was addressed to. It matches no issued ID, so the check
  // on the packet's own destination does not trigger.
  const ConnectionID elsewhere = ID(0xee);

  ASSERT_TRUE(g.Retire(0, elsewhere).has_value());
  EXPECT_EQ(retired_, (std::vector<ConnectionID>{ID(0x01)}));
  EXPECT_EQ(frames_.size(), 5u);

  // Numbers 1 to 5 are issued at this point, so the replacement for 3 gets 6.
  ASSERT_TRUE(g.Retire(3, elsewhere).has_value());
  EXPECT_EQ(retired_.back(), third);
  EXPECT_EQ(Sequences().back(), 6u);

  // Repeats change nothing.
  ASSERT_TRUE(g.Retire(3, elsewhere).has_value());
  // Both numbers have left the map by now, so Retire returns success before it reaches the
  // callbacks or the issuing step.
  ASSERT_TRUE(g.Retire(0, elsewhere).has_value());
  EXPECT_EQ(retired_.size(), 2u);
  EXPECT_EQ(frames_.size(), 6u);
}

TEST_F(ConnIDGeneratorTest, RetireViolations) {
  connIDGenerator g = MakeGenerator(gen_);
  ASSERT_TRUE(g.SetMaxActiveConnIDs(8).has_value());
  ASSERT_TRUE(g.Retire(3, ID(0xee)).has_value());  // highest issued is now 6
  // Still active, as only number 3 was retired, so naming it as the packet's destination reaches
  // the second violation check.
  const ConnectionID fifth = frames_[4].ConnectionID;

  // 9 is above the highest issued number, 6, so it fails before the map is searched.
  auto beyond = g.Retire(9, ID(0xee));
  ASSERT_FALSE(beyond.has_value());
  const auto* te = beyond.error().As<qerr::TransportError>();
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->ErrorCode, qerr::TransportErrorCode::kProtocolViolation);
  EXPECT_EQ(te->ErrorMessage, "retired connection ID 9 (highest issued: 6)");

  auto own = g.Retire(5, fifth);
  ASSERT_FALSE(own.has_value());
  te = own.error().As<qerr::TransportError>();
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->ErrorCode, qerr::TransportErrorCode::kProtocolViolation);
  EXPECT_EQ(te->ErrorMessage,
            "retired connection ID 5 (" + fifth.String() +
                "), which was used as the Destination Connection ID on this packet");
  // The single entry comes from the valid retirement of 3 during setup.
  EXPECT_EQ(retired_.size(), 1u);  // neither retired anything
}

TEST_F(ConnIDGeneratorTest, GeneratorFailuresAreReturned) {
  connIDGenerator g = MakeGenerator(gen_);
  // Issues 1 and 2 while the generator still works, which gives Retire an active ID to replace.
  ASSERT_TRUE(g.SetMaxActiveConnIDs(3).has_value());
  gen_.fail_ = true;
  auto retired = g.Retire(1, ID(0xee));
  ASSERT_FALSE(retired.has_value());
  EXPECT_EQ(retired.error().Message(), "generator broke");
  // Number 1 is gone and 0 and 2 remain, so reaching six active IDs needs the generator again, and
  // its error comes through this path as well.
  EXPECT_EQ(g.SetMaxActiveConnIDs(8).error().Message(), "generator broke");
}

TEST_F(ConnIDGeneratorTest, ZeroLengthIDsIssueNothing) {
  FakeGenerator empty(0);
  connIDGenerator g = MakeGenerator(empty);
  ASSERT_TRUE(g.SetMaxActiveConnIDs(8).has_value());
  // The length is checked before the generator is asked, so no ID is routed or announced.
  EXPECT_TRUE(frames_.empty());
  EXPECT_TRUE(added_.empty());
}

TEST_F(ConnIDGeneratorTest, ServerRetiresTheClientsIDAtHandshakeCompletion) {
  connIDGenerator g = MakeGenerator(gen_, ID(0xcd, 8));
  g.SetHandshakeComplete();
  // The second call finds the optional already reset, so the client's ID is retired once.
  g.SetHandshakeComplete();
  EXPECT_EQ(retired_, (std::vector<ConnectionID>{ID(0xcd, 8)}));
  g.ReplaceWithClosed({});
  // The client's ID is not handed over, because it was dropped from the held IDs at handshake
  // completion.
  EXPECT_EQ(replaced_, (std::vector<ConnectionID>{ID(0x01)}));
}

TEST_F(ConnIDGeneratorTest, EndingHandsOverEveryID) {
  connIDGenerator g = MakeGenerator(gen_, ID(0xcd, 8));
  ASSERT_TRUE(g.SetMaxActiveConnIDs(3).has_value());
  // The client's ID comes first, followed by the map's entries in sequence order: 0, 1, 2.
  const std::vector<ConnectionID> all = {ID(0xcd, 8), ID(0x01), frames_[0].ConnectionID,
                                         frames_[1].ConnectionID};
  g.ReplaceWithClosed(base::Bytes{0x42});
  EXPECT_EQ(replaced_, all);
  EXPECT_EQ(close_packet_, base::Bytes{0x42});
  // ReplaceWithClosed leaves the held IDs in place, so the same generator can report the full list
  // again here.
  g.RemoveAll();
  EXPECT_EQ(removed_, all);
}

}  // namespace
}  // namespace quic
