/*
 * Drives a connection's controller without any stream, calling it as streams and the send path
 * would. Time is passed in as fixed offsets from kStart, so window growth depends on the numbers
 * in a test and not on the speed of the machine. The window size has no getter, so tests deduce it
 * from the announced offset, which is the bytes read plus the size.
 */
#include "quic/internal/flowcontrol/connection_flow_controller.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "quic/internal/qerr/errors.h"

namespace quic::flowcontrol {
namespace {

using base::milliseconds;
using protocol::ByteCount;

constexpr base::Time kStart = base::Time() + base::seconds(100);

TEST(ConnectionFlowControllerTest, WindowUpdateAfterAQuarterOfTheWindowWasRead) {
  struct Case {
    ByteCount read;
    bool due;
  };
  // One byte on either side of the threshold: a quarter of 102400 is 25600. Reading 25600
  // announces 25600 + 102400 = 128000, while 25599 leaves nothing due and the offset is 0.
  for (const Case c : {Case{25599, false}, Case{25600, true}}) {
    SCOPED_TRACE(c.read);
    utils::RTTStats rtt;
    auto fc = NewConnectionFlowController(102400, 1 << 20, nullptr, rtt, utils::Logger());
    ASSERT_TRUE(fc->IncrementHighestReceived(102400, kStart).has_value());
    EXPECT_EQ(fc->AddBytesRead(c.read), c.due);
    EXPECT_EQ(fc->GetWindowUpdate(kStart), c.due ? c.read + 102400 : 0);
  }
}

TEST(ConnectionFlowControllerTest, DataBeyondTheWindowIsAFlowControlError) {
  utils::RTTStats rtt;
  auto fc = NewConnectionFlowController(1000, 1000, nullptr, rtt, utils::Logger());
  ASSERT_TRUE(fc->IncrementHighestReceived(600, kStart).has_value());
  ASSERT_TRUE(fc->IncrementHighestReceived(400, kStart).has_value());  // exactly the window
  // The total is now 1001 against 1000. No update was requested in between, so the limit is still
  // the initial one.
  auto r = fc->IncrementHighestReceived(1, kStart);
  ASSERT_FALSE(r.has_value());
  const auto* te = r.error().As<qerr::TransportError>();
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->ErrorCode, qerr::TransportErrorCode::kFlowControlError);
  EXPECT_EQ(te->ErrorMessage, "received 1001 bytes for the connection, allowed 1000 bytes");
}

TEST(ConnectionFlowControllerTest, SendWindowAndBlocking) {
  utils::RTTStats rtt;
  auto fc = NewConnectionFlowController(1000, 1000, nullptr, rtt, utils::Logger());
  EXPECT_EQ(fc->SendWindowSize(), 0);  // until the peer's transport parameters arrive
  EXPECT_TRUE(fc->UpdateSendWindow(100));
  EXPECT_FALSE(fc->UpdateSendWindow(100));
  EXPECT_FALSE(fc->UpdateSendWindow(50));  // a stale MAX_DATA
  // The window is an absolute offset and not a remaining amount: with 60 of 100 sent, 40 are left.
  fc->AddBytesSent(60);
  EXPECT_EQ(fc->SendWindowSize(), 40);
  EXPECT_EQ(fc->IsNewlyBlocked(), std::nullopt);
  fc->AddBytesSent(40);
  EXPECT_EQ(fc->IsNewlyBlocked(), 100);
  EXPECT_EQ(fc->IsNewlyBlocked(), std::nullopt);  // once per window
  // The new limit of 150 leaves 50 after the 100 already sent, and a later exhaustion at 150
  // counts as a new one.
  ASSERT_TRUE(fc->UpdateSendWindow(150));
  EXPECT_EQ(fc->IsNewlyBlocked(), std::nullopt);  // not exhausted yet
  fc->AddBytesSent(60);                           // more than allowed
  EXPECT_EQ(fc->SendWindowSize(), 0);
  EXPECT_EQ(fc->IsNewlyBlocked(), 150);
}

TEST(ConnectionFlowControllerTest, ResetOnlyBeforeAnyData) {
  utils::RTTStats rtt;
  auto fc = NewConnectionFlowController(1000, 1000, nullptr, rtt, utils::Logger());
  ASSERT_TRUE(fc->UpdateSendWindow(500));
  // Uses up the send window and reports it blocked first, so that Reset has send state to clear.
  fc->AddBytesSent(500);
  ASSERT_EQ(fc->IsNewlyBlocked(), 500);
  ASSERT_TRUE(fc->Reset().has_value());
  EXPECT_EQ(fc->SendWindowSize(), 0);
  ASSERT_TRUE(fc->UpdateSendWindow(500));  // the server's parameters set it anew
  EXPECT_EQ(fc->SendWindowSize(), 500);

  // A single received byte is enough to make Reset fail, even though nothing was read.
  ASSERT_TRUE(fc->IncrementHighestReceived(1, kStart).has_value());
  auto r = fc->Reset();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "flow controller reset after reading data");
}

TEST(ConnectionFlowControllerTest, MinimumWindowSizeWithinMaximumAndPermission) {
  struct Case {
    const char* name;
    ByteCount asked;
    bool allow;
    ByteCount want_size;
  };
  const Case cases[] = {
      {"grows", 3000, true, 3000},
      {"capped at the maximum", 9000, true, 4000},
      {"refused", 3000, false, 1000},
      {"smaller than the window", 500, true, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    utils::RTTStats rtt;
    // Records what the callback was asked for, which shows both the size of the request and that
    // it was made just once.
    std::vector<ByteCount> asked_increases;
    auto fc = NewConnectionFlowController(
        1000, 4000,
        [&](ByteCount increase) {
          asked_increases.push_back(increase);
          return c.allow;
        },
        rtt, utils::Logger());
    fc->EnsureMinimumWindowSize(c.asked, kStart);
    // A request within the current 1000 returns before the callback. The others ask for the capped
    // growth: 3000 gives 2000, and 9000 is cut to 4000 and gives 3000.
    if (c.asked > 1000) {
      EXPECT_EQ(asked_increases, std::vector<ByteCount>{std::min<ByteCount>(c.asked, 4000) - 1000});
    } else {
      EXPECT_TRUE(asked_increases.empty());
    }
    // The window size shows in the next update: announced = read + size.
    ASSERT_TRUE(fc->IncrementHighestReceived(1000, kStart).has_value());
    // Reading the full initial window makes an update due in each case. The expected offsets are
    // 4000, 5000, 2000 and 2000.
    fc->AddBytesRead(1000);
    EXPECT_EQ(fc->GetWindowUpdate(kStart), 1000 + c.want_size);
  }
}

TEST(ConnectionFlowControllerTest, AutoTuningAsksThePermissionCallback) {
  utils::RTTStats rtt;
  // Auto-tuning needs an RTT sample; without one the window would keep its size whatever the
  // callback says.
  rtt.UpdateRTT(milliseconds(10), base::Duration(0));
  bool allow = false;
  auto fc = NewConnectionFlowController(
      1000, 10000, [&](ByteCount) { return allow; }, rtt, utils::Logger());
  // Fills the window of 1000 exactly. Reading 800 of it within 1 ms is fast enough to ask for
  // growth.
  ASSERT_TRUE(fc->IncrementHighestReceived(1000, kStart).has_value());
  fc->AddBytesRead(800);
  EXPECT_EQ(fc->GetWindowUpdate(kStart + milliseconds(1)), 800 + 1000);  // refused: same size

  allow = true;
  // The total becomes 1800, exactly what the refused update announced. Permission now lets the
  // same reading pace double the size from 1000 to 2000, for an offset of 3600.
  ASSERT_TRUE(fc->IncrementHighestReceived(800, kStart).has_value());
  fc->AddBytesRead(800);
  EXPECT_EQ(fc->GetWindowUpdate(kStart + milliseconds(2)), 1600 + 2000);
}

}  // namespace
}  // namespace quic::flowcontrol
