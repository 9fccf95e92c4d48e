#include "quic/completion_gated_sender.h"

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/signal.h"
#include "base/task.h"
#include "base/testing/eventually.h"
#include "quic/testing/fake_stream_sender.h"

namespace quic {
namespace {

using protocol::StreamID;
using ::testing::ElementsAre;

constexpr StreamID kID{4};

TEST(CompletionGatedSenderTest, PassesNoticesUntilTheCompletionAndDropsThemAfter) {
  testing::FakeStreamSender connection;
  completionGatedSender gate(connection);
  gate.onHasStreamData(kID, nullptr);
  gate.onHasStreamControlFrame(kID, nullptr);
  gate.onStreamCompleted(kID);
  gate.onHasStreamData(kID, nullptr);
  gate.onHasStreamControlFrame(kID, nullptr);
  gate.onHasConnectionData();

  EXPECT_EQ(connection.StreamData().size(), 1u);
  EXPECT_EQ(connection.ControlFrames().size(), 1u);
  EXPECT_THAT(connection.Completed(), ElementsAre(kID));
  EXPECT_EQ(connection.ConnectionData(), 1u) << "connection-level notices are not the stream's";
}

// Records the order in which the connection sees notices and completions; a data notice blocks
// until the test lets it go, as a framer busy under its lock would.
class OrderRecorder final : public streamSender {
 public:
  void onHasConnectionData() override {}
  void onHasStreamControlFrame(StreamID, streamControlFrameGetter*) override {}
  void onHasStreamData(StreamID, sendStreamI*) override {
    entered.Raise();
    (void)release.Wait(base::Background());
    Record("data");
  }
  void onStreamCompleted(StreamID) override { Record("completed"); }

  std::vector<const char*> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  base::Signal entered;
  base::Signal release;

 private:
  void Record(const char* what) {
    std::lock_guard lock(mu_);
    seen_.push_back(what);
  }
  base::Mutex mu_;
  std::vector<const char*> seen_;
};

TEST(CompletionGatedSenderTest, ACompletionWaitsForTheNoticeInProgress) {
  OrderRecorder connection;
  completionGatedSender gate(connection);
  base::Task writer([&](const base::Context&) { gate.onHasStreamData(kID, nullptr); },
                    {.name = "writer"});
  ASSERT_TRUE(connection.entered.Wait(base::Background()).has_value());
  base::Task completer([&](const base::Context&) { gate.onStreamCompleted(kID); },
                       {.name = "completer"});
  // Real time only bounds how long the completion is seen to wait: it must not pass the notice.
  EXPECT_FALSE(base::testing::Eventually([&] { return !connection.Seen().empty(); },
                                         base::milliseconds(20)));
  connection.release.Raise();
  writer.Join();
  completer.Join();
  EXPECT_THAT(connection.Seen(), ElementsAre("data", "completed"));
}

}  // namespace
}  // namespace quic
