/*
 * Runs the composer against a fake ACK source and a fake framer, while the DATAGRAM and
 * retransmission queues are the real ones. A test sets up what is waiting, asks for a payload,
 * then checks both the payload and what was left behind in the queues. State carries over between
 * calls: an ACK handed out is used up until the test arms it again. Most tests go through the
 * fixture's Compose, which also checks the length accounting of the payload it returns.
 */
#include "quic/app_data_payload.h"

#include <gtest/gtest.h>

#include <optional>

#include "quic/internal/wire/empty_frames.h"
#include "quic/internal/wire/flow_control_frames.h"
#include "quic/internal/wire/new_token_frame.h"
#include "quic/internal/wire/path_frames.h"
#include "quic/internal/wire/stream_frame.h"

namespace quic {
namespace {

using protocol::ByteCount;
constexpr protocol::Version kV = protocol::kVersion1;
// The fakes ignore the time they are given, so one fixed instant serves every call.
constexpr base::Time kNow{};

// Something new to acknowledge (`pending`), and whether the ACK policy already asked for it.
class FakeAcks : public ackhandler::ReceivedPacketHandler {
 public:
  // One range, packets 1 to 10, gives a frame of constant length. The size tests build their
  // limits on that length through AckLen.
  FakeAcks() { ack_.AckRanges.push_back({.Smallest = 1, .Largest = 10}); }
  void DropPackets(protocol::EncryptionLevel) override {}
  wire::AckFrame* GetAckFrame(protocol::EncryptionLevel level, base::Time,
                              bool only_if_queued) override {
    // Checked on each call in every test: the composer may ask only for the 1-RTT space.
    EXPECT_EQ(level, protocol::EncryptionLevel::k1RTT);
    ++calls;
    last_only_if_queued = only_if_queued;
    // With only_if_queued a pending ACK is refused unless it is queued too; without it, pending is
    // enough. A refusal leaves both flags alone, so a later call can still get the ACK, while
    // handing it out clears both.
    if (!pending || (only_if_queued && !queued)) return nullptr;
    pending = queued = false;
    return &ack_;
  }
  std::optional<base::Time> GetAlarmTimeout() const override { return std::nullopt; }
  bool IsPotentiallyDuplicate(protocol::PacketNumber, protocol::EncryptionLevel) const override {
    return false;
  }
  base::Result<void> ReceivedPacket(protocol::PacketNumber, protocol::ECN,
                                    protocol::EncryptionLevel, base::Time, bool) override {
    return {};
  }
  [[nodiscard]] ByteCount AckLen() const { return ack_.Length(kV); }

  bool pending = false;
  bool queued = false;
  int calls = 0;
  std::optional<bool> last_only_if_queued;

 private:
  wire::AckFrame ack_;
};

// Stands in for the framer: optional control frames, then one STREAM frame filling the room.
class FakeFrames : public frameSource {
 public:
  // Takes the control frames without checking them against max_len, so tests have to keep them
  // small; only the STREAM frame is fitted to what is left. It does not look at has_data either:
  // that flag only answers HasData.
  ByteCount Append(std::vector<ackhandler::Frame>& frames,
                   std::vector<ackhandler::StreamFrame>& streams, ByteCount max_len, base::Time,
                   protocol::Version v) override {
    // Recorded so that a test can tell whether the composer asked for frames at all.
    offered.push_back(max_len);
    ByteCount len = 0;
    for (auto& f : control) {
      len += f->Length(v);
      frames.push_back({.frame = std::move(f)});
    }
    // The loop moved the frames out and left null pointers, which the next call would dereference.
    control.clear();
    auto f = std::make_unique<wire::StreamFrame>();
    f->StreamID = protocol::StreamID{0};
    // MaxDataLen may leave no room for even one byte of data. Then n is 0 and no STREAM frame is
    // added, rather than an empty one.
    const ByteCount n = std::max<ByteCount>(0, f->MaxDataLen(max_len - len, v));
    if (n > 0) {
      f->Data.assign(static_cast<size_t>(n), 0x61);
      len += f->Length(v);
      streams.push_back({.frame = std::move(f)});
    }
    return len;
  }
  bool HasData() override { return has_data; }

  bool has_data = false;
  std::vector<std::unique_ptr<wire::Frame>> control;
  std::vector<ByteCount> offered;
};

// The explicit length field counts towards the frame: 100 bytes of data make 1 + 2 + 100 = 103.
// The tag fills the data, so that a test can tell which of several queued frames was sent.
std::unique_ptr<wire::DatagramFrame> Datagram(size_t len, uint8_t tag = 0) {
  auto f = std::make_unique<wire::DatagramFrame>();
  f->DataLenPresent = true;
  f->Data.assign(len, tag);
  return f;
}

std::unique_ptr<wire::MaxDataFrame> MaxData() {
  auto f = std::make_unique<wire::MaxDataFrame>();
  f->MaximumData = 1 << 20;
  return f;
}

// Looks at the dynamic type, and only in `frames`; STREAM frames sit in their own list and are not
// counted.
template <typename T>
int Count(const payload& p) {
  int n = 0;
  for (const auto& f : p.frames) n += dynamic_cast<const T*>(f.frame.get()) != nullptr;
  return n;
}

class ComposerTest : public testing::Test {
 protected:
  // The default is a client because only clients get 0-RTT payloads. The size callback reads the
  // member on each call, so a test can shrink the packet size halfway through.
  explicit ComposerTest(protocol::Perspective perspective = protocol::Perspective::kClient)
      : composer_(
            perspective, acks_, frames_, &datagrams_, retransmissions_,
            [this] { return lone_payload_size_; }, utils::Logger(utils::LogLevel::kDebug)) {}

  // A failed ASSERT here leaves only this helper, not the test that called it.
  void Queue(std::unique_ptr<wire::DatagramFrame> f) {
    ASSERT_TRUE(datagrams_.Add(std::move(f)).has_value());
  }
  // Adds up the ACK and both frame lists independently and compares the sum with `length`, so a
  // frame that is added but not counted, or counted twice, fails whichever test is running.
  payload Compose(ByteCount m) {
    payload p =
        composer_.maybeGetAppDataPacket(m, /*only_ack=*/false, /*ack_allowed=*/true, kNow, kV);
    ByteCount sum = p.ack != nullptr ? p.ack->Length(kV) : 0;
    for (const auto& f : p.frames) sum += f.frame->Length(kV);
    for (const auto& f : p.stream_frames) sum += f.frame->Length(kV);
    EXPECT_EQ(p.length, sum);
    EXPECT_LE(p.length, m);
    return p;
  }

  FakeAcks acks_;
  FakeFrames frames_;
  datagramQueue datagrams_{[] {}, utils::Logger()};
  retransmissionQueue retransmissions_;
  ByteCount lone_payload_size_ = 1200;
  // Declared last because it keeps references to the members above: they are built before it and
  // destroyed after it.
  appDataComposer composer_;
};

TEST_F(ComposerTest, WithoutDatagramsAnyNewAckIsSent) {
  acks_.pending = true;  // not yet asked for by the ACK policy
  payload p = Compose(1200);
  EXPECT_NE(p.ack, nullptr);
  EXPECT_TRUE(p.frames.empty());
  EXPECT_EQ(acks_.last_only_if_queued, false);
  // HasData returned false, so the framer was never asked.
  EXPECT_TRUE(frames_.offered.empty());

  // Nothing at all: an empty payload.
  p = Compose(1200);
  EXPECT_EQ(p.ack, nullptr);
  EXPECT_EQ(p.length, 0);
}

TEST_F(ComposerTest, OnlyAckModeTakesADueAckAlone) {
  acks_.pending = true;
  Queue(Datagram(10));
  frames_.has_data = true;
  payload p = composer_.maybeGetAppDataPacket(1200, /*only_ack=*/true, true, kNow, kV);
  EXPECT_EQ(acks_.last_only_if_queued, true);
  EXPECT_EQ(p.ack, nullptr);  // not queued by the policy
  // `pending` is still set, since the refused call did not use it up; queueing it is enough for
  // the second call to succeed.
  acks_.queued = true;
  p = composer_.maybeGetAppDataPacket(1200, /*only_ack=*/true, true, kNow, kV);
  ASSERT_NE(p.ack, nullptr);
  EXPECT_EQ(p.length, acks_.AckLen());
  EXPECT_TRUE(p.frames.empty());
  // Neither the waiting DATAGRAM nor the stream data was touched in only-ACK mode.
  EXPECT_NE(datagrams_.Peek(), nullptr);
}

TEST_F(ComposerTest, ALoneDatagramTakesOnlyAQueuedAck) {
  acks_.pending = true;
  Queue(Datagram(50));
  payload p = Compose(1200);
  EXPECT_EQ(acks_.last_only_if_queued, true);
  EXPECT_EQ(p.ack, nullptr);
  EXPECT_EQ(Count<wire::DatagramFrame>(p), 1);
  EXPECT_EQ(p.frames[0].handler, nullptr);  // never resent

  acks_.pending = acks_.queued = true;
  Queue(Datagram(50));
  p = Compose(1200);
  EXPECT_NE(p.ack, nullptr);
  EXPECT_EQ(Count<wire::DatagramFrame>(p), 1);
  EXPECT_EQ(datagrams_.Peek(), nullptr);
}

TEST_F(ComposerTest, ADatagramThatDoesNotFitBehindTheAckWaits) {
  acks_.pending = acks_.queued = true;
  Queue(Datagram(100, 1));
  const ByteCount dg_len = 1 + 2 + 100;
  // The room behind the ACK is 103 - 30 = 73 bytes, too little for the DATAGRAM. It is far below
  // the 1200 bytes of a lone packet, though, so it has to wait and not be dropped.
  const ByteCount m = acks_.AckLen() + dg_len - 30;
  payload p = Compose(m);
  EXPECT_NE(p.ack, nullptr);
  EXPECT_TRUE(p.frames.empty());
  ASSERT_NE(datagrams_.Peek(), nullptr);
  // The ACK was used up by the first payload, so the DATAGRAM now travels without one.
  p = Compose(1200);
  EXPECT_EQ(p.ack, nullptr);
  EXPECT_EQ(Count<wire::DatagramFrame>(p), 1);
}

TEST_F(ComposerTest, ABigDatagramKeepsStreamDataOut) {
  struct Case {
    size_t datagram;
    bool want_stream;
  };
  // Half of 1200 is 600. A 700-byte DATAGRAM takes 703 and shuts the framer out, so MAX_DATA stays
  // behind along with the stream data; one of 500 takes 503 and both still go in.
  for (Case c : {Case{700, false}, Case{500, true}}) {
    SCOPED_TRACE(c.datagram);
    frames_.has_data = true;
    frames_.control.push_back(MaxData());
    Queue(Datagram(c.datagram));
    payload p = Compose(1200);
    EXPECT_EQ(Count<wire::DatagramFrame>(p), 1);
    EXPECT_EQ(!p.stream_frames.empty(), c.want_stream);
    EXPECT_EQ(Count<wire::MaxDataFrame>(p), c.want_stream ? 1 : 0);
    // In the first case MAX_DATA was not taken, and it would otherwise be offered again in the
    // second.
    frames_.control.clear();
  }
}

// The DATAGRAM takes 703 of 1200 bytes, which alone would keep stream data out. With a
// retransmission waiting, both the lost frame and new stream data join it.
TEST_F(ComposerTest, RetransmissionsBypassTheHalfPacketRule) {
  frames_.has_data = true;
  Queue(Datagram(700));
  retransmissions_.AppDataAckHandler()->OnLost(MaxData());
  payload p = Compose(1200);
  EXPECT_EQ(Count<wire::DatagramFrame>(p), 1);
  ASSERT_EQ(Count<wire::MaxDataFrame>(p), 1);
  // The order within `frames` is not part of the contract, so the frame is searched for.
  for (const auto& f : p.frames) {
    if (dynamic_cast<wire::MaxDataFrame*>(f.frame.get()) != nullptr) {
      EXPECT_EQ(f.handler, retransmissions_.AppDataAckHandler());
    }
  }
  EXPECT_EQ(p.stream_frames.size(), 1u);
  EXPECT_FALSE(retransmissions_.HasAppData());
}

TEST_F(ComposerTest, RetransmissionsNeed128BytesOfRoom) {
  struct Case {
    ByteCount room;
    bool want;
  };
  // MAX_DATA needs only a few bytes and would fit in either case; the fixed threshold decides, not
  // the size of the frame.
  for (Case c : {Case{127, false}, Case{128, true}}) {
    SCOPED_TRACE(c.room);
    acks_.pending = true;
    retransmissions_.AppDataAckHandler()->OnLost(MaxData());
    payload p = Compose(acks_.AckLen() + c.room);
    ASSERT_NE(p.ack, nullptr);
    EXPECT_EQ(Count<wire::MaxDataFrame>(p), c.want ? 1 : 0);
    // At 127 bytes the frame stays queued, and the call below drains it so that the next case
    // starts with an empty queue.
    EXPECT_EQ(retransmissions_.HasAppData(), !c.want);
    (void)retransmissions_.GetAppDataFrame(1000, kV);
  }
}

TEST_F(ComposerTest, TooLargeRetransmissionHeadBlocksTheRestButNotStreams) {
  frames_.has_data = true;
  auto big = std::make_unique<wire::NewTokenFrame>();
  // With its 300-byte token this frame cannot fit into 250 bytes. MAX_DATA behind it would, but
  // the queue is served from its head and nothing overtakes.
  big->Token.assign(300, 1);
  retransmissions_.AppDataAckHandler()->OnLost(std::move(big));
  retransmissions_.AppDataAckHandler()->OnLost(MaxData());
  payload p = Compose(250);
  EXPECT_TRUE(p.frames.empty());
  EXPECT_EQ(p.stream_frames.size(), 1u);
  EXPECT_TRUE(retransmissions_.HasAppData());
}

// The fake sets no handler, so the one on MAX_DATA was put there by the composer. PATH_CHALLENGE
// and PATH_RESPONSE keep a null handler and are not queued again when lost.
TEST_F(ComposerTest, NewControlFramesGetTheRetransmissionHandlerExceptPathProbes) {
  frames_.has_data = true;
  frames_.control.push_back(MaxData());
  frames_.control.push_back(std::make_unique<wire::PathChallengeFrame>());
  frames_.control.push_back(std::make_unique<wire::PathResponseFrame>());
  payload p = Compose(1200);
  ASSERT_EQ(p.frames.size(), 3u);
  EXPECT_EQ(p.frames[0].handler, retransmissions_.AppDataAckHandler());
  EXPECT_EQ(p.frames[1].handler, nullptr);
  EXPECT_EQ(p.frames[2].handler, nullptr);
}

TEST_F(ComposerTest, EveryTwentySixthAckOnlyPayloadCarriesAPing) {
  // The second round shows that the PING itself restarts the count.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 25; ++i) {
      acks_.pending = true;
      payload p = Compose(1200);
      ASSERT_NE(p.ack, nullptr);
      ASSERT_TRUE(p.frames.empty()) << round << " " << i;
    }
    acks_.pending = true;
    payload p = Compose(1200);
    ASSERT_EQ(Count<wire::PingFrame>(p), 1) << round;
    EXPECT_EQ(p.frames[0].handler, nullptr);
  }
  // A payload with a frame restarts the count.
  for (int i = 0; i < 20; ++i) {
    acks_.pending = true;
    (void)Compose(1200);
  }
  Queue(Datagram(10));
  // `queued` is needed as well, because a lone DATAGRAM does not take a merely pending ACK. The 20
  // payloads before this one must be forgotten: if they still counted, a PING would turn up within
  // the 25 that follow.
  acks_.pending = acks_.queued = true;
  EXPECT_EQ(Count<wire::PingFrame>(Compose(1200)), 0);
  for (int i = 0; i < 25; ++i) {
    acks_.pending = true;
    ASSERT_EQ(Count<wire::PingFrame>(Compose(1200)), 0) << i;
  }
}

TEST_F(ComposerTest, ZeroRTTPayloadsNeverCarryAnAck) {
  acks_.pending = acks_.queued = true;
  Queue(Datagram(20));
  frames_.has_data = true;
  payload p = composer_.maybeGetAppDataPacketFor0RTT(1200, kNow, kV);
  EXPECT_EQ(p.ack, nullptr);
  // The handler was not even asked, so the ACK is still there for a 1-RTT packet.
  EXPECT_EQ(acks_.calls, 0);
  EXPECT_EQ(Count<wire::DatagramFrame>(p), 1);
  EXPECT_EQ(p.stream_frames.size(), 1u);
}

TEST(ComposerServerTest, ServersSendNoZeroRTT) {
  FakeAcks acks;
  FakeFrames frames;
  // There is data to send, so the empty payload below comes from the server role and not from a
  // lack of frames.
  frames.has_data = true;
  retransmissionQueue retransmissions;
  appDataComposer composer(
      protocol::Perspective::kServer, acks, frames, nullptr, retransmissions,
      [] { return ByteCount{1200}; }, utils::Logger());
  payload p = composer.maybeGetAppDataPacketFor0RTT(1200, kNow, kV);
  EXPECT_TRUE(p.frames.empty());
  EXPECT_TRUE(p.stream_frames.empty());
  // Without a datagram queue the 1-RTT path works as usual.
  EXPECT_EQ(composer.maybeGetAppDataPacket(1200, false, true, kNow, kV).stream_frames.size(), 1u);
}

TEST_F(ComposerTest, ADatagramNoPacketCanCarryIsDroppedAndTheNextGoesOut) {
  lone_payload_size_ = 1000;  // the maximum packet size shrank after the frame was queued
  // This frame takes 1103 bytes, more than the 1000 of a lone packet, so it goes and the 103-byte
  // frame behind it gets its place.
  Queue(Datagram(1100, 1));
  Queue(Datagram(100, 2));
  testing::internal::CaptureStderr();
  payload p = Compose(1000);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(Count<wire::DatagramFrame>(p), 1);
  EXPECT_EQ(static_cast<wire::DatagramFrame&>(*p.frames[0].frame).Data[0], 2);
  EXPECT_EQ(composer_.DroppedOversizeDatagrams(), 1u);
  EXPECT_NE(log.find("Dropping DATAGRAM frame of 1103 bytes"), std::string::npos) << log;
  EXPECT_EQ(datagrams_.Peek(), nullptr);

  // One that merely does not fit this coalesced packet's room stays queued.
  Queue(Datagram(900, 3));
  // The frame takes 903 bytes: too many for this payload of 500, but not for a lone packet of
  // 1000, so it is kept and the drop count stays at 1.
  p = Compose(500);
  EXPECT_TRUE(p.frames.empty());
  EXPECT_NE(datagrams_.Peek(), nullptr);
  EXPECT_EQ(composer_.DroppedOversizeDatagrams(), 1u);
}

}  // namespace
}  // namespace quic
