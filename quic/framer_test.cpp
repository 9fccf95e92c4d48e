/*
 * Drives a framer through its public calls and checks what each packet contains, with fakes in
 * place of the flow controller and the streams. Most tests register fake streams or queue frames,
 * then call Pack, which runs Append and checks its byte count before the test looks at the frames.
 * The fakes count how often they are asked, so a test can also show that a stream was left alone.
 * Expected sizes follow from QUIC's variable-length integers, so changing a value or stream ID can
 * move a limit.
 */
#include "quic/framer.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>

#include "quic/internal/wire/connection_id_frames.h"
#include "quic/internal/wire/empty_frames.h"
#include "quic/internal/wire/flow_control_frames.h"
#include "quic/internal/wire/stream_control_frames.h"
#include "quic/internal/wire/stream_frame.h"
#include "quic/internal/wire/stream_limit_frames.h"

namespace quic {
namespace {

using protocol::ByteCount;
using protocol::StreamID;
constexpr protocol::Version kV = protocol::kVersion1;

// The framer calls only IsNewlyBlocked; the other overrides return fixed values to make the class
// complete.
class FakeFlowController : public flowcontrol::ConnectionFlowController {
 public:
  bool AddBytesRead(ByteCount) override { return false; }
  void AddBytesSent(ByteCount) override {}
  ByteCount GetWindowUpdate(base::Time) override { return 0; }
  // Hands out the value and clears it, so each setting is reported once. Otherwise every Pack
  // would yield another DATA_BLOCKED, and the test that expects two BLOCKED frames after a full
  // packet would find three.
  std::optional<ByteCount> IsNewlyBlocked() override { return std::exchange(blocked_at, {}); }
  base::Result<void> Reset() override { return {}; }
  ByteCount SendWindowSize() const override { return 0; }
  bool UpdateSendWindow(ByteCount) override { return false; }

  std::optional<ByteCount> blocked_at;
};

// Hands out STREAM frames of at most `chunk` data bytes until `remaining` is used up.
class FakeSendStream : public sendStreamFrameSource {
 public:
  FakeSendStream(StreamID id, ByteCount remaining, ByteCount chunk = 1 << 20)
      : id_(id), remaining_(remaining), chunk_(chunk) {}

  PoppedStreamFrame popStreamFrame(ByteCount max_bytes, protocol::Version v) override {
    ++calls;
    PoppedStreamFrame out;
    auto f = std::make_unique<wire::StreamFrame>();
    f->StreamID = id_;
    f->Offset = offset_;
    f->DataLenPresent = true;
    // The smallest limit wins: data left, the chunk size, or what fits the offered room. A frame
    // comes back on every call, even with no data left, so the framer's handling of a null frame
    // is not exercised here.
    const ByteCount n = std::min({remaining_, chunk_, f->MaxDataLen(max_bytes, v)});
    f->Data.assign(static_cast<size_t>(n), 0x61);
    offset_ += n;
    remaining_ -= n;
    out.frame.frame = std::move(f);
    // The BLOCKED frame comes with the frame that carries the last data, when offset_ already
    // equals the total sent.
    if (block_when_done && remaining_ == 0) {
      out.blocked = std::make_unique<wire::StreamDataBlockedFrame>();
      out.blocked->StreamID = id_;
      out.blocked->MaximumStreamData = offset_;
    }
    out.has_more = remaining_ > 0;
    return out;
  }

  int calls = 0;
  bool block_when_done = false;

 private:
  StreamID id_;
  ByteCount offset_ = 0;
  ByteCount remaining_;
  ByteCount chunk_;
};

class FakeControlStream : public streamControlFrameGetter {
 public:
  explicit FakeControlStream(int frames) : left_(frames) {}
  StreamControlFrame getControlFrame(base::Time) override {
    ++calls;
    auto f = std::make_unique<wire::MaxStreamDataFrame>();
    f->StreamID = StreamID{4};
    f->MaximumStreamData = 1000 + left_;
    --left_;
    // has_more turns false together with the last frame, not on an extra empty call. With three
    // frames the limits are 1003, 1002 and 1001.
    return {.frame = {.frame = std::move(f)}, .ok = true, .has_more = left_ > 0};
  }
  int calls = 0;

 private:
  int left_;
};

std::unique_ptr<wire::MaxDataFrame> MaxData(ByteCount n) {
  auto f = std::make_unique<wire::MaxDataFrame>();
  f->MaximumData = n;
  return f;
}

class FramerTest : public testing::Test {
 protected:
  struct Packed {
    std::vector<ackhandler::Frame> frames;
    std::vector<ackhandler::StreamFrame> streams;
    ByteCount len = 0;
  };
  Packed Pack(ByteCount max_len) {
    Packed p;
    p.len = framer_.Append(p.frames, p.streams, max_len, base::Time{}, kV);
    // Summed after Append has dropped the last Length field, so a total that still included those
    // bytes would fail here in every test that uses Pack.
    ByteCount sum = 0;
    for (const auto& f : p.frames) sum += f.frame->Length(kV);
    for (const auto& f : p.streams) sum += f.frame->Length(kV);
    EXPECT_EQ(p.len, sum);
    EXPECT_LE(p.len, max_len);
    return p;
  }

  // Declared before framer_, which keeps a reference to it: members are built in this order and
  // destroyed in reverse.
  FakeFlowController flow_;
  framer framer_{flow_};
};

TEST_F(FramerTest, QueuedControlFramesGoOutNewestFirst) {
  EXPECT_FALSE(framer_.HasData());
  for (ByteCount n : {1, 2, 3}) framer_.QueueControlFrame(MaxData(n));
  EXPECT_TRUE(framer_.HasData());
  Packed p = Pack(1000);
  ASSERT_EQ(p.frames.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(static_cast<wire::MaxDataFrame&>(*p.frames[i].frame).MaximumData, 3 - ByteCount(i));
    EXPECT_EQ(p.frames[i].handler, nullptr);
  }
  EXPECT_FALSE(framer_.HasData());

  // A frame that does not fit stops the step and stays queued.
  framer_.QueueControlFrame(MaxData(1));
  framer_.QueueControlFrame(MaxData(1 << 20));  // 5 bytes, newest
  // MaxData(1) takes 2 bytes and would fit into 4, but it stands behind the 5-byte frame and is
  // not pulled forward. The two Pack(5) calls then send one frame each, since 5 + 2 exceeds 5.
  EXPECT_TRUE(Pack(4).frames.empty());
  EXPECT_EQ(Pack(5).frames.size(), 1u);
  EXPECT_EQ(Pack(5).frames.size(), 1u);
}

TEST_F(FramerTest, TooManyControlFramesSetsTheFlag) {
  for (size_t i = 0; i < framer::kMaxControlFrames; ++i) framer_.QueueControlFrame(MaxData(1));
  EXPECT_FALSE(framer_.QueuedTooManyControlFrames());
  framer_.QueueControlFrame(MaxData(2));
  EXPECT_TRUE(framer_.QueuedTooManyControlFrames());
  Packed p = Pack(1 << 20);
  EXPECT_EQ(p.frames.size(), framer::kMaxControlFrames);
  // The newest frame comes out first, so a 2 here would mean that the frame beyond the limit had
  // been queued after all.
  EXPECT_EQ(static_cast<wire::MaxDataFrame&>(*p.frames.front().frame).MaximumData, 1);
  EXPECT_TRUE(framer_.QueuedTooManyControlFrames());  // never cleared
}

TEST_F(FramerTest, PathResponsesAreBoundedAndLeaveOnePerPacket) {
  // One more than the limit of 256. The first 256 carry 0 to 255 and must leave in that order; the
  // last is dropped without setting the flag, and the empty framer at the end proves it.
  for (int i = 0; i < 257; ++i) {
    auto f = std::make_unique<wire::PathResponseFrame>();
    f->Data[0] = static_cast<uint8_t>(i);
    framer_.QueueControlFrame(std::move(f));
  }
  EXPECT_FALSE(framer_.QueuedTooManyControlFrames());
  EXPECT_TRUE(Pack(8).frames.empty());  // 9 bytes needed
  for (int i = 0; i < 256; ++i) {
    Packed p = Pack(1000);
    ASSERT_EQ(p.frames.size(), 1u) << i;
    EXPECT_EQ(static_cast<wire::PathResponseFrame&>(*p.frames[0].frame).Data[0], i);
  }
  EXPECT_FALSE(framer_.HasData());
}

TEST_F(FramerTest, StreamControlFramesNeedMoreThan25Bytes) {
  struct Case {
    ByteCount room;
    int want_calls;
  };
  // A MAX_STREAM_DATA frame here takes 4 bytes: type, a 1-byte stream ID and a 2-byte limit. With
  // 26 bytes the first is taken and 22 remain, too few to ask again; with exactly 25 the stream is
  // not asked at all.
  for (Case c : {Case{25, 0}, Case{26, 1}, Case{1000, 3}}) {
    SCOPED_TRACE(c.room);
    FakeFlowController flow;
    framer f(flow);
    FakeControlStream stream(3);
    f.AddStreamWithControlFrames(StreamID{4}, &stream);
    EXPECT_TRUE(f.HasData());
    std::vector<ackhandler::Frame> frames;
    std::vector<ackhandler::StreamFrame> streams;
    (void)f.Append(frames, streams, c.room, base::Time{}, kV);
    EXPECT_EQ(stream.calls, c.want_calls);
    EXPECT_EQ(frames.size(), size_t(c.want_calls));
    EXPECT_EQ(f.HasData(), c.want_calls < 3);  // a stream leaves once it has no more
  }
}

// The stream may be freed right after its completion: what it still had to send is queued in the
// framer then, and the stream is never asked again.
TEST_F(FramerTest, CompletingStreamHandsOverItsControlFrames) {
  FakeFlowController flow;
  framer f(flow);
  {
    // The inner scope destroys the stream before Append runs, so both frames must come from the
    // framer's own queue.
    FakeControlStream stream(2);
    f.AddStreamWithControlFrames(StreamID{4}, &stream);
    f.RemoveStreamWithControlFrames(StreamID{4}, base::Time{});
    EXPECT_EQ(stream.calls, 2);
  }
  std::vector<ackhandler::Frame> frames;
  std::vector<ackhandler::StreamFrame> streams;
  (void)f.Append(frames, streams, 1000, base::Time{}, kV);
  EXPECT_EQ(frames.size(), 2u);
  EXPECT_FALSE(f.HasData());
  f.RemoveStreamWithControlFrames(StreamID{8}, base::Time{});  // never registered: nothing
}

TEST_F(FramerTest, StreamsTakeTurns) {
  FakeSendStream a(StreamID{0}, 1 << 20, 300);
  FakeSendStream b(StreamID{4}, 1 << 20, 300);
  framer_.AddActiveStream(StreamID{0}, &a);
  framer_.AddActiveStream(StreamID{4}, &b);
  framer_.AddActiveStream(StreamID{0}, &a);  // already active: no second turn

  // Room for one frame each time: the packets alternate.
  std::vector<int64_t> order;
  for (int i = 0; i < 4; ++i) {
    // A frame that fills 200 bytes leaves less than the 128 needed for another turn. The stream
    // goes to the back of the queue, so the next packet starts with the other one.
    Packed p = Pack(200);
    ASSERT_EQ(p.streams.size(), 1u);
    order.push_back(p.streams[0].frame->StreamID.value);
  }
  EXPECT_EQ(order, (std::vector<int64_t>{0, 4, 0, 4}));

  // Room for both: one frame of each in queue order; only the last has no Length field.
  Packed p = Pack(1000);
  // Each frame takes 306 bytes: 300 of data and 6 of header. That leaves 388, enough for a third,
  // but both streams have had their turn in this packet.
  ASSERT_EQ(p.streams.size(), 2u);
  EXPECT_EQ(p.streams[0].frame->StreamID.value, 0);
  EXPECT_EQ(p.streams[1].frame->StreamID.value, 4);
  EXPECT_TRUE(p.streams[0].frame->DataLenPresent);
  EXPECT_FALSE(p.streams[1].frame->DataLenPresent);

  // Fewer than 128 bytes: no stream is asked.
  const int calls = a.calls + b.calls;
  EXPECT_TRUE(Pack(127).streams.empty());
  EXPECT_EQ(a.calls + b.calls, calls);
}

TEST_F(FramerTest, TheLastFrameMayUseTheLengthFieldBytes) {
  FakeSendStream a(StreamID{0}, 1 << 20);
  framer_.AddActiveStream(StreamID{0}, &a);
  Packed p = Pack(1000);
  ASSERT_EQ(p.streams.size(), 1u);
  EXPECT_FALSE(p.streams[0].frame->DataLenPresent);
  // The stream is offered 1002 bytes and fills them with 998 of data and a 4-byte header. Dropping
  // the 2-byte Length field gives exactly 1000.
  EXPECT_EQ(p.len, 1000);
}

TEST_F(FramerTest, RemovedAndFinishedStreamsLeaveTheRoundRobin) {
  FakeSendStream a(StreamID{0}, 1 << 20);
  FakeSendStream b(StreamID{4}, 10);
  framer_.AddActiveStream(StreamID{0}, &a);
  framer_.AddActiveStream(StreamID{4}, &b);
  // Removed while its id is still at the front of the queue: the next Pack must skip it without
  // touching the stream and go on to b.
  framer_.RemoveActiveStream(StreamID{0});
  Packed p = Pack(1000);
  EXPECT_EQ(a.calls, 0);
  ASSERT_EQ(p.streams.size(), 1u);
  EXPECT_EQ(p.streams[0].frame->StreamID.value, 4);
  EXPECT_TRUE(Pack(1000).streams.empty());
  EXPECT_EQ(b.calls, 1);  // all sent: it left the queue
  EXPECT_FALSE(framer_.HasData());
}

TEST_F(FramerTest, BlockedFramesRideAlongWhenTheyFit) {
  FakeSendStream fits(StreamID{0}, 100);
  fits.block_when_done = true;
  framer_.AddActiveStream(StreamID{0}, &fits);
  flow_.blocked_at = 100;
  Packed p = Pack(1000);
  ASSERT_EQ(p.streams.size(), 1u);
  ASSERT_EQ(p.frames.size(), 2u);
  // The stream's own BLOCKED frame is added during its turn, the connection's after all turns,
  // hence this order.
  EXPECT_NE(dynamic_cast<wire::StreamDataBlockedFrame*>(p.frames[0].frame.get()), nullptr);
  auto* data_blocked = dynamic_cast<wire::DataBlockedFrame*>(p.frames[1].frame.get());
  ASSERT_NE(data_blocked, nullptr);
  EXPECT_EQ(data_blocked->MaximumData, 100);

  // The stream's data fills the packet: both BLOCKED frames wait for the next one.
  FakeSendStream big(StreamID{12}, 986);  // exactly fills 990 bytes with its Length field
  big.block_when_done = true;
  framer_.AddActiveStream(StreamID{12}, &big);
  flow_.blocked_at = 300;
  // Type, stream ID and Length take 4 bytes, so 986 of data make 990 and leave no room for either
  // BLOCKED frame. Dropping the Length field frees 2 bytes only after that decision.
  p = Pack(990);
  ASSERT_EQ(p.streams.size(), 1u);
  EXPECT_TRUE(p.frames.empty());
  p = Pack(1000);
  size_t blocked_frames = 0;
  for (const auto& f : p.frames) {
    if (dynamic_cast<wire::StreamDataBlockedFrame*>(f.frame.get()) != nullptr ||
        dynamic_cast<wire::DataBlockedFrame*>(f.frame.get()) != nullptr) {
      ++blocked_frames;
    }
  }
  EXPECT_EQ(blocked_frames, 2u);
}

TEST_F(FramerTest, ZeroRTTRejectionDropsStreamsAndFlowControlFrames) {
  FakeSendStream a(StreamID{0}, 1 << 20);
  framer_.AddActiveStream(StreamID{0}, &a);
  framer_.QueueControlFrame(MaxData(1));
  framer_.QueueControlFrame(std::make_unique<wire::PingFrame>());
  framer_.QueueControlFrame(std::make_unique<wire::MaxStreamDataFrame>());
  framer_.QueueControlFrame(std::make_unique<wire::MaxStreamsFrame>());
  framer_.QueueControlFrame(std::make_unique<wire::RetireConnectionIDFrame>());
  framer_.QueueControlFrame(std::make_unique<wire::DataBlockedFrame>());
  framer_.QueueControlFrame(std::make_unique<wire::StreamDataBlockedFrame>());
  framer_.QueueControlFrame(std::make_unique<wire::StreamsBlockedFrame>());
  framer_.Handle0RTTRejection();

  Packed p = Pack(1000);
  EXPECT_EQ(a.calls, 0);
  EXPECT_TRUE(p.streams.empty());
  // Of eight queued frames the six flow-control types are gone. The other two leave newest first,
  // so RETIRE_CONNECTION_ID comes before PING.
  ASSERT_EQ(p.frames.size(), 2u);
  EXPECT_NE(dynamic_cast<wire::RetireConnectionIDFrame*>(p.frames[0].frame.get()), nullptr);
  EXPECT_NE(dynamic_cast<wire::PingFrame*>(p.frames[1].frame.get()), nullptr);
  EXPECT_FALSE(framer_.HasData());
}

}  // namespace
}  // namespace quic
