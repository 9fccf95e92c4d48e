/*
 * Tests the queue and the two end errors without a QUIC connection: a lambda takes the place of
 * the send function, and payloads and errors are fed in directly. The first two tests stay on one
 * thread; the last one calls `Receive` in a task and wakes it from the test's thread.
 */
#include "quic/http3/datagrammer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/task.h"

namespace quic::http3 {
namespace {

using namespace std::chrono_literals;

base::Bytes bytes(const std::string& s) { return base::Bytes(s.begin(), s.end()); }

TEST(Http3DatagrammerTest, QueuedPayloadsComeBeforeTheReceiveError) {
  datagrammer d([](base::ByteSpan) { return base::Result<void>(); });
  EXPECT_TRUE(d.enqueue(bytes("a")));
  EXPECT_TRUE(d.enqueue(bytes("b")));
  d.SetReceiveError(base::Error("receive side over"));
  EXPECT_FALSE(d.enqueue(bytes("late"))) << "nothing is queued once receiving ended";
  for (const char* want : {"a", "b"}) {
    auto got = d.Receive(base::Background());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, bytes(want));
  }
  for (int i = 0; i < 2; ++i) {  // the error stays
    auto end = d.Receive(base::Background());
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().Message(), "receive side over");
  }
}

TEST(Http3DatagrammerTest, SendStopsAtTheSendError) {
  std::vector<base::Bytes> sent;
  datagrammer d([&](base::ByteSpan p) {
    // Copied because the span only views the caller's bytes, here a temporary that is gone after
    // the statement.
    sent.emplace_back(p.begin(), p.end());
    return base::Result<void>();
  });
  ASSERT_TRUE(d.Send(bytes("x")));
  d.SetSendError(base::Error("write on closed stream"));
  auto refused = d.Send(bytes("y"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "write on closed stream");
  // Only "x" arrived: the stored error makes `Send` return before it calls the lambda.
  EXPECT_EQ(sent, std::vector<base::Bytes>{bytes("x")});
}

TEST(Http3DatagrammerTest, WaitingReceiverIsWokenByPayloadErrorOrContext) {
  for (const char* how : {"payload", "error", "context"}) {
    SCOPED_TRACE(how);
    datagrammer d([](base::ByteSpan) { return base::Result<void>(); });
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // Empty until the task stores a result, so `got` tells whether `Receive` returned and `*got`
    // whether it succeeded.
    std::optional<base::Result<base::Bytes>> got;
    base::Event waiting;
    {
      base::Task receiver([&](const base::Context&) {
        waiting.Fire();
        got = d.Receive(ctx);
      });
      // The event fires just before `Receive` is called, so a payload or error may still come
      // ahead of the wait; `Receive` then finds it on its first check.
      ASSERT_TRUE(waiting.WaitFor(10s));
      const std::string which = how;
      if (which == "payload") d.enqueue(bytes("p"));
      if (which == "error") d.SetReceiveError(base::Error("gone"));
      if (which == "context") cancel(base::Error("caller gave up"));
      ASSERT_TRUE(receiver.WaitFor(10s));
    }
    ASSERT_TRUE(got);
    const std::string which = how;
    if (which == "payload") {
      ASSERT_TRUE(*got);
      EXPECT_EQ(**got, bytes("p"));
    } else {
      ASSERT_FALSE(got->has_value());
      EXPECT_EQ(got->error().Message(), which == "error" ? "gone" : "caller gave up");
    }
  }
}

}  // namespace
}  // namespace quic::http3
