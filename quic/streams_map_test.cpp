/*
 * Drives streamsMap through its public calls and checks the returned streams, the error texts and
 * the queued control frames; one test works on an outgoing table directly. Calls that may block
 * for credit or for a peer's stream run in a base::Task with a bounded wait. The tables count
 * streams from 1 while the assertions use IDs: number n has ID 4(n-1), plus 0 for client
 * bidirectional, 1 for server bidirectional, 2 for client unidirectional and 3 for server
 * unidirectional.
 */
#include "quic/streams_map.h"

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sync.h"
#include "base/task.h"
#include "quic/internal/qerr/errors.h"
#include "quic/send_stream.h"
#include "quic/testing/fake_stream_sender.h"

namespace quic {
namespace {

using base::seconds;
using protocol::Perspective;
using protocol::StreamID;
using protocol::StreamNum;
using protocol::StreamType;
using ::testing::ElementsAre;

class StreamsMapTest : public ::testing::Test {
 protected:
  // One limit serves both incoming tables. The frame callback locks because a waiting open can
  // queue STREAMS_BLOCKED from its own task.
  void Make(Perspective perspective, uint64_t max_incoming = 100) {
    map_ = std::make_unique<streamsMap>(
        base::Background(), sender_,
        [this](std::unique_ptr<wire::Frame> f) {
          std::lock_guard lock(mu_);
          frames_.push_back(std::move(f));
        },
        [this](StreamID id) { return flow_controllers_.NewStream(id); }, max_incoming, max_incoming,
        perspective);
  }

  // The STREAMS_BLOCKED limits, or the MAX_STREAMS numbers, queued so far.
  template <typename F>
  std::vector<int64_t> Queued() {
    std::lock_guard lock(mu_);
    std::vector<int64_t> out;
    for (const auto& f : frames_) {
      // F selects the frame kind, so a mixed queue yields just the wanted values, in queue order.
      if (const auto* blocked = dynamic_cast<const wire::StreamsBlockedFrame*>(f.get());
          blocked && std::is_same_v<F, wire::StreamsBlockedFrame>) {
        out.push_back(blocked->StreamLimit.value);
      }
      if (const auto* max = dynamic_cast<const wire::MaxStreamsFrame*>(f.get());
          max && std::is_same_v<F, wire::MaxStreamsFrame>) {
        out.push_back(max->MaxStreamNum.value);
      }
    }
    return out;
  }

  // `n` is a total and not an increment: after two opens, AllowBidi(3) permits one more.
  void AllowBidi(int64_t n) {
    wire::MaxStreamsFrame f;
    f.Type = StreamType::kBidi;
    f.MaxStreamNum = StreamNum{n};
    map_->HandleMaxStreamsFrame(f);
  }

  // Null has two meanings here: an error, which is also recorded as a test failure, or a stream
  // that is already gone.
  std::shared_ptr<receiveStreamI> Receive(int64_t id) {
    auto r = map_->GetOrOpenReceiveStream(StreamID{id});
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? *r : nullptr;
  }

  testing::FakeStreamSender sender_;
  testing::FlowControllers flow_controllers_;
  base::Mutex mu_;
  std::vector<std::unique_ptr<wire::Frame>> frames_;
  // Declared last and so destroyed first, while the sender, the lock and the frame list its
  // callbacks use still exist.
  std::unique_ptr<streamsMap> map_;
};

void ExpectStreamStateError(const base::Error& err, const std::string& message) {
  const auto* te = err.As<qerr::TransportError>();
  // Stops this helper before the null dereference below; the calling test itself continues.
  ASSERT_NE(te, nullptr) << err.Message();
  EXPECT_EQ(te->ErrorCode, qerr::TransportErrorCode::kStreamStateError);
  EXPECT_EQ(te->ErrorMessage, message);
}

TEST_F(StreamsMapTest, ClientOpensWithinThePeersLimit) {
  Make(Perspective::kClient);
  auto early = map_->OpenStream();
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().Message(), "too many open streams");
  EXPECT_TRUE(early.error().IsTemporary());
  EXPECT_FALSE(early.error().IsTimeout());
  EXPECT_NE(early.error().As<StreamLimitReachedError>(), nullptr);
  EXPECT_FALSE(map_->OpenStream().has_value());
  // The limit starts at -1 and is reported as 0. The second failed open finds blockedSent_ set and
  // queues nothing.
  EXPECT_THAT(Queued<wire::StreamsBlockedFrame>(), ElementsAre(0)) << "one per limit";

  AllowBidi(2);
  EXPECT_EQ((*map_->OpenStream())->StreamID(), StreamID{0});
  EXPECT_EQ((*map_->OpenStream())->StreamID(), StreamID{4});
  auto third = map_->OpenStream();
  ASSERT_FALSE(third.has_value());
  EXPECT_TRUE(third.error().IsTemporary());

  std::optional<base::Result<std::shared_ptr<Stream>>> waited;
  base::Task opener([&](const base::Context& ctx) { waited = map_->OpenStreamSync(ctx); });
  // Neither value exceeds the current limit of 2, so the opener gets no credit whether or not it
  // has started waiting.
  AllowBidi(2);
  AllowBidi(1);
  EXPECT_FALSE(opener.IsFinished()) << "a limit at or below the current one changes nothing";
  AllowBidi(3);
  ASSERT_TRUE(opener.WaitFor(seconds(10)));
  ASSERT_TRUE(waited->has_value());
  EXPECT_EQ((**waited)->StreamID(), StreamID{8});
  // The third OpenStream reported limit 2, and the waiting open stayed silent. Raising the limit
  // to 3 covers two opened streams plus one waiter, so no further frame is due.
  EXPECT_THAT(Queued<wire::StreamsBlockedFrame>(), ElementsAre(0, 2));
}

TEST_F(StreamsMapTest, WaitingOpensAreServedInArrivalOrderSkippingCancelledOnes) {
  std::vector<std::unique_ptr<wire::StreamsBlockedFrame>> blocked;
  // Used without streamsMap because the test needs NumWaiting to fix the arrival order.
  outgoingStreamsMap<sendStreamI> table(
      StreamType::kUni,
      [this](StreamNum n) -> std::shared_ptr<sendStreamI> {
        const StreamID id = n.StreamID(StreamType::kUni, Perspective::kClient);
        return std::make_shared<sendStream>(base::Background(), id, sender_,
                                            flow_controllers_.NewStream(id));
      },
      [&](std::unique_ptr<wire::StreamsBlockedFrame> f) { blocked.push_back(std::move(f)); });

  // Sized up front, so each task writes to its own element and the storage does not move.
  std::vector<base::Result<std::shared_ptr<sendStreamI>>> results(3, nullptr);
  std::vector<std::unique_ptr<base::Task>> waiters;
  for (size_t i = 0; i < 3; ++i) {
    waiters.push_back(std::make_unique<base::Task>(
        [&, i](const base::Context& ctx) { results[i] = table.OpenStreamSync(ctx); }));
    // Arrival order is the order of entering the queue.
    for (int spin = 0; table.NumWaiting() <= i && spin < 10'000'000; ++spin) {
      std::this_thread::yield();
    }
    // The bounded spin turns a waiter that never queues into a failure here instead of a hang.
    ASSERT_EQ(table.NumWaiting(), i + 1);
  }
  // Removes the middle entry while there is no credit, so its exit wakes nobody.
  waiters[1]->Cancel();
  ASSERT_TRUE(waiters[1]->WaitFor(seconds(10)));
  ASSERT_FALSE(results[1].has_value());
  EXPECT_TRUE(results[1].error().Is(base::kCanceled));

  // Wakes only the first waiter. It opens number 1, then wakes the next remaining entry, the third
  // waiter, which opens number 2.
  table.SetMaxStream(StreamNum{2});
  ASSERT_TRUE(waiters[0]->WaitFor(seconds(10)));
  ASSERT_TRUE(waiters[2]->WaitFor(seconds(10)));
  ASSERT_TRUE(results[0].has_value());
  ASSERT_TRUE(results[2].has_value());
  EXPECT_EQ((*results[0])->StreamID(), StreamID{2});
  EXPECT_EQ((*results[2])->StreamID(), StreamID{6});
  EXPECT_EQ(blocked.size(), 1u);
}

TEST_F(StreamsMapTest, RejectedZeroRTTShutsStreamsDownUntilTheResetMapsAreUsed) {
  Make(Perspective::kClient);
  wire::TransportParameters params;
  params.MaxBidiStreamNum = StreamNum{10};
  params.MaxUniStreamNum = StreamNum{10};
  params.InitialMaxStreamDataBidiRemote = 1000;
  map_->UpdateLimits(params);
  auto early = map_->OpenStream();
  ASSERT_TRUE(early.has_value());

  map_->ResetFor0RTT();
  base::Bytes b(3);
  ASSERT_TRUE((*early)->Write(b).err.has_value());
  EXPECT_TRUE((*early)->Write(b).err->Is(Err0RTTRejected()));
  EXPECT_TRUE(map_->OpenStream().error().Is(Err0RTTRejected()));
  EXPECT_TRUE(map_->OpenUniStream().error().Is(Err0RTTRejected()));
  // A background context is not cancelled, so this returns only because the pending reset fails
  // the accept.
  EXPECT_TRUE(map_->AcceptStream(base::Background()).error().Is(Err0RTTRejected()));

  map_->UseResetMaps();
  EXPECT_EQ(map_->OpenStream().error().Message(), "too many open streams")
      << "the fresh tables wait for the server's limits";
  map_->UpdateLimits(params);
  // Numbering restarts in the fresh table, so ID 0 is handed out a second time.
  EXPECT_EQ((*map_->OpenStream())->StreamID(), StreamID{0});
}

TEST_F(StreamsMapTest, ServerAcceptsImplicitlyOpenedStreamsInOrder) {
  Make(Perspective::kServer);
  // ID 8 is number 3, so numbers 1 and 2 are opened along with it and the accepts below need not
  // wait.
  ASSERT_NE(Receive(8), nullptr);
  for (int64_t id : {0, 4, 8}) {
    auto s = map_->AcceptStream(base::Background());
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ((*s)->StreamID(), StreamID{id});
  }
}

TEST_F(StreamsMapTest, ServerRefusesStreamsAboveItsLimit) {
  Make(Perspective::kServer, 100);
  // ID 400 is number 101, one above the limit; number 100 has ID 396. The unidirectional pair is
  // 402 and 398.
  auto r = map_->GetOrOpenReceiveStream(StreamID{400});
  ASSERT_FALSE(r.has_value());
  ExpectStreamStateError(r.error(), "peer tried to open stream 400 (current limit: 396)");
  auto uni = map_->GetOrOpenReceiveStream(StreamID{402});
  ASSERT_FALSE(uni.has_value());
  ExpectStreamStateError(uni.error(), "peer tried to open stream 402 (current limit: 398)");
}

TEST_F(StreamsMapTest, EachFinishedAcceptedStreamRaisesThePeersLimitByOne) {
  Make(Perspective::kServer, 100);
  ASSERT_NE(Receive(396), nullptr);
  // Accepting comes first because deleting an unaccepted stream only marks it and would raise no
  // limit.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(map_->AcceptStream(base::Background()).has_value());
  ASSERT_TRUE(map_->DeleteStream(StreamID{0}).has_value());
  ASSERT_TRUE(map_->DeleteStream(StreamID{4}).has_value());
  // The first deletion leaves 99 stored, room for 1, and next number 101, giving 101 + 1 - 1 =
  // 101. The second leaves 98 and room for 2, giving 102.
  EXPECT_THAT(Queued<wire::MaxStreamsFrame>(), ElementsAre(101, 102));
  ASSERT_NE(Receive(404), nullptr) << "number 102 is now allowed";
  EXPECT_EQ(Receive(0), nullptr) << "a deleted stream yields none and no error";
  EXPECT_EQ(map_->DeleteStream(StreamID{0}).error().Message(),
            "tried to delete unknown incoming stream 0");
}

TEST_F(StreamsMapTest, StreamFinishedBeforeAcceptIsStillAcceptedAndOnlyThenFreesItsSlot) {
  Make(Perspective::kServer, 1);
  ASSERT_NE(Receive(0), nullptr);
  ASSERT_TRUE(map_->DeleteStream(StreamID{0}).has_value());
  EXPECT_EQ(map_->DeleteStream(StreamID{0}).error().Message(),
            "tried to delete incoming stream 0 multiple times");
  // The marked stream still occupies the single slot until it is accepted.
  EXPECT_TRUE(Queued<wire::MaxStreamsFrame>().empty());
  auto s = map_->AcceptStream(base::Background());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->StreamID(), StreamID{0});
  // Accepting erased the entry: nothing is stored, room is 1 and the next number is 2, so the
  // limit becomes 2 + 1 - 1 = 2.
  EXPECT_THAT(Queued<wire::MaxStreamsFrame>(), ElementsAre(2));
}

TEST_F(StreamsMapTest, FramesThatDoNotFitTheStreamsDirectionAreStreamStateErrors) {
  Make(Perspective::kServer);
  struct Case {
    bool send;
    int64_t id;
    const char* message;
  };
  // Seen from the server, 2 is a client stream it can only receive on and 3 is its own send-only
  // stream. 1 and 5 are its own bidirectional streams, which the peer may not name before they are
  // opened.
  const Case cases[] = {
      {true, 2, "peer attempted to open send stream 2"},
      {false, 3, "peer attempted to open receive stream 3"},
      {true, 1, "peer attempted to open stream 1"},
      {false, 5, "peer attempted to open stream 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    base::Error err = c.send ? map_->GetOrOpenSendStream(StreamID{c.id}).error()
                             : map_->GetOrOpenReceiveStream(StreamID{c.id}).error();
    ExpectStreamStateError(err, c.message);
  }
  EXPECT_EQ(map_->DeleteStream(StreamID{1}).error().Message(),
            "tried to delete unknown outgoing stream 1");
}

TEST_F(StreamsMapTest, ClosingWakesAcceptAndWaitingOpenWithTheConnectionsError) {
  Make(Perspective::kClient);
  std::optional<base::Result<std::shared_ptr<Stream>>> accepted;
  std::optional<base::Result<std::shared_ptr<Stream>>> opened;
  base::Task accepter([&](const base::Context& ctx) { accepted = map_->AcceptStream(ctx); });
  base::Task opener([&](const base::Context& ctx) { opened = map_->OpenStreamSync(ctx); });
  // The tasks may reach their calls before or after the close. A waiter is woken, and a late call
  // finds the stored error before waiting, so both orders give the same result.
  const base::Error closed("connection closed");
  map_->CloseWithError(closed);
  ASSERT_TRUE(accepter.WaitFor(seconds(10)));
  ASSERT_TRUE(opener.WaitFor(seconds(10)));
  EXPECT_TRUE(accepted->error().Is(closed));
  EXPECT_TRUE(opened->error().Is(closed));
  EXPECT_TRUE(map_->OpenUniStream().error().Is(closed));
}

}  // namespace
}  // namespace quic
