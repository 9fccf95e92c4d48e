/*
 * Runs real streams against a real framer and plays the peer by acknowledging each frame as soon
 * as it is packed. Stream notices reach the framer through a small sender, and Drain then pulls
 * packets out of it, collecting stream bytes per ID and control frames as text. The tests compare
 * these records with what was written or cancelled.
 */
#include <chrono>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/task.h"
#include "quic/framer.h"
#include "quic/stream.h"
#include "quic/testing/fake_stream_sender.h"

namespace quic {
namespace {

using protocol::StreamID;

// The connection's side of the streams as far as sending goes: notices go to a real framer.
class FramerSender final : public streamSender {
 public:
  explicit FramerSender(framer& f) : framer_(f) {}
  void onHasConnectionData() override {}
  void onHasStreamControlFrame(StreamID id, streamControlFrameGetter* getter) override {
    framer_.AddStreamWithControlFrames(id, getter);
  }
  void onHasStreamData(StreamID id, sendStreamI* stream) override {
    framer_.AddActiveStream(id, stream);
  }
  void onStreamCompleted(StreamID id) override { framer_.RemoveActiveStream(id); }

 private:
  framer& framer_;
};

class StreamFramerTest : public ::testing::Test {
 protected:
  std::shared_ptr<stream> Open(StreamID id) {
    return std::make_shared<stream>(base::Background(), id, sender_,
                                    flow_controllers_.NewStream(id), clock_);
  }

  // Packs packets of `room` bytes until the framer has nothing left, acknowledging every frame
  // and adding each stream's data, in order, to delivered_.
  struct Delivered {
    base::Bytes data;
    bool fin = false;
  };
  void Drain(protocol::ByteCount room) {
    while (framer_.HasData()) {
      std::vector<ackhandler::Frame> frames;
      std::vector<ackhandler::StreamFrame> streams;
      protocol::ByteCount len = framer_.Append(frames, streams, room, clock_.Now(), kVersion);
      EXPECT_LE(len, room);
      // The framer may report data and yet pack nothing; leaving here avoids spinning, and a
      // caller that expects more drains again.
      if (len == 0) break;
      for (auto& sf : streams) {
        Delivered& d = delivered_[sf.frame->StreamID];
        // With no gaps or repeats, each frame starts where the collected bytes end: after 1000
        // bytes the next offset must be 1000.
        EXPECT_EQ(sf.frame->Offset, d.data.size()) << "stream data leaves in order";
        d.data.insert(d.data.end(), sf.frame->Data.begin(), sf.frame->Data.end());
        d.fin = d.fin || sf.frame->Fin;
        // Comes last because the handler takes the frame away. The acknowledgement also lets the
        // stream finish its send half once its FIN is covered.
        if (sf.handler != nullptr) sf.handler->OnAcked(std::move(sf.frame));
      }
      for (auto& f : frames) {
        // The text is taken before OnAcked moves the frame out.
        control_.push_back(f.frame->String());
        if (f.handler != nullptr) f.handler->OnAcked(std::move(f.frame));
      }
    }
  }

  static constexpr protocol::Version kVersion = protocol::kVersion1;
  base::ManualClock clock_;
  // Order matters from here on: the framer is built from the flow controllers and the sender from
  // the framer, so each must exist before the next and outlive it.
  testing::FlowControllers flow_controllers_;
  framer framer_{flow_controllers_.Connection()};
  FramerSender sender_{framer_};
  std::map<StreamID, Delivered> delivered_;
  std::vector<std::string> control_;
};

TEST_F(StreamFramerTest, WrittenDataLeavesIntactInterleavedAndEndsWithFin) {
  auto a = Open(StreamID{0});
  auto b = Open(StreamID{4});
  base::Bytes big(10000);
  // Keeps the low byte of i * 7, so i = 37 gives 259 - 256 = 3. Neighbouring bytes differ, which
  // exposes shifted or swapped pieces.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  const base::Bytes small = {1, 2, 3};

  // A large Write returns only once the packets have taken all but its last piece, so it runs
  // on a task while this thread packs.
  IOResult big_result;
  base::Task writer([&](const base::Context&) {
    big_result = a->Write(big);
    ASSERT_TRUE(a->Close().has_value());
  });
  ASSERT_FALSE(b->Write(small).err.has_value());
  ASSERT_TRUE(b->Close().has_value());

  const auto watchdog = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Indexing creates an empty entry for a stream that has not sent yet, so its `fin` reads false.
  // The time limit keeps a lost FIN from looping forever.
  while ((!delivered_[StreamID{0}].fin || !delivered_[StreamID{4}].fin) &&
         std::chrono::steady_clock::now() < watchdog) {
    Drain(1200);
  }
  // Joining first makes `big_result` readable here, as the task writes it without a lock.
  writer.Join();
  EXPECT_EQ(big_result.n, big.size());
  EXPECT_EQ(delivered_[StreamID{0}].data, big);
  EXPECT_EQ(delivered_[StreamID{4}].data, small);
}

TEST_F(StreamFramerTest, CancelBothDirectionsSendsResetThenStopSending) {
  auto s = Open(StreamID{0});
  ASSERT_FALSE(s->Write(base::Bytes{9, 9}).err.has_value());
  // Reading is cancelled first on purpose: the reset must still come out ahead, because
  // stream::getControlFrame asks the send half before the receive half.
  s->CancelRead(5);
  s->CancelWrite(6);
  Drain(1200);
  ASSERT_EQ(control_.size(), 2u);
  EXPECT_NE(control_[0].find("ResetStreamFrame"), std::string::npos) << control_[0];
  EXPECT_NE(control_[1].find("StopSendingFrame"), std::string::npos) << control_[1];
}

}  // namespace
}  // namespace quic
