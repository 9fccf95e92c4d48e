/*
 * Checks which hole-punch events the tracer passes on to its hub, and that concurrent calls are
 * serialized. Trace runs on a task while the test thread plays the hub's reader through Take.
 * Because the hub's clock stands still, a send without a reader stays blocked, which lets the
 * tests tell a silent Trace from one that sent something.
 */
#include "internal/dataPlane/p2p/event_tracer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/task.h"
#include "p2p-stack/core/peer/testing/node_key.h"

namespace zerla::p2p {
namespace {

namespace holepunch = ::p2p::holepunch;

struct Fixture {
  // Never moved: a Send that nobody takes waits, so a Trace that returns sent nothing.
  base::ManualClock clock;
  WebSocketBroadcast hub{clock};
  // Declared after hub, and hub after clock, since each holds on to the one before it and members
  // are destroyed in reverse order.
  eventTracer tracer{hub};
  ::p2p::peer::ID self = ::p2p::peer::testing::NewNodeKey().id;
  ::p2p::peer::ID remote = ::p2p::peer::testing::NewNodeKey().id;

  // Peer and Remote get different IDs, so the peer_id check below fails if the tracer names the
  // wrong side.
  holepunch::Event Make(const char* type, holepunch::EventRecord record) const {
    return {.Timestamp = 1, .Peer = self, .Remote = remote, .Type = type, .Evt = std::move(record)};
  }
  // The next message offered to the hub, within a real-time watchdog.
  std::optional<nlohmann::json> Take() {
    // Takes no clock argument on purpose: a timeout on the fixture's clock would not expire, as
    // nothing moves it here.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::seconds(10));
    auto got = hub.Broadcast.Pop(ctx);
    cancel();
    if (!got) return std::nullopt;
    return nlohmann::json::parse(*got);
  }
};

TEST(EventTracerTest, SendsStartsAndFailedDialsOnly) {
  struct Case {
    const char* name;
    const char* type;
    holepunch::EventRecord record;
    const char* msg;  // nullptr: nothing is sent
    const char* event_type;
  };
  // The silent rows cover two separate reasons: a record whose Success is true, and a record type
  // that has no such field.
  const Case cases[] = {
      {"start", holepunch::kStartHolePunchEvtT,
       holepunch::StartHolePunchEvt{.RemoteAddrs = {"/ip4/1.2.3.4/udp/1/quic-v1"}, .RTT = {}},
       "Initiating hole punch with peer", "StartHolePunch"},
      {"direct dial failed", holepunch::kDirectDialEvtT,
       holepunch::DirectDialEvt{.Success = false, .EllapsedTime = {}, .Error = "refused"},
       "Failed to dial peer", "HolePunchAttempt"},
      {"hole punch failed", holepunch::kEndHolePunchEvtT,
       holepunch::EndHolePunchEvt{.Success = false, .EllapsedTime = {}, .Error = "timeout"},
       "Failed to dial peer", "HolePunchAttempt"},
      {"direct dial succeeded", holepunch::kDirectDialEvtT,
       holepunch::DirectDialEvt{.Success = true, .EllapsedTime = {}, .Error = {}}, nullptr,
       nullptr},
      {"hole punch succeeded", holepunch::kEndHolePunchEvtT,
       holepunch::EndHolePunchEvt{.Success = true, .EllapsedTime = {}, .Error = {}}, nullptr,
       nullptr},
      {"attempt, no Success field", holepunch::kHolePunchAttemptEvtT,
       holepunch::HolePunchAttemptEvt{.Attempt = 1}, nullptr, nullptr},
      {"protocol error, no Success field", holepunch::kProtocolErrorEvtT,
       holepunch::ProtocolErrorEvt{.Error = "bad message"}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row keeps a message or a blocked send of one row out of the next.
    Fixture f;
    const holepunch::Event evt = f.Make(c.type, c.record);
    // On a task because Trace waits inside Send until Take pops the message; called directly, it
    // would block this thread before it could read.
    base::Task trace([&](const base::Context&) { f.tracer.Trace(evt); });
    if (c.msg != nullptr) {
      auto sent = f.Take();
      ASSERT_TRUE(sent.has_value()) << "nothing sent";
      EXPECT_EQ((*sent)["peer_id"], f.self.String());
      EXPECT_EQ((*sent)["msg"], c.msg);
      EXPECT_EQ((*sent)["event_type"], c.event_type);
      EXPECT_EQ((*sent)["mechanism"], "DPDT");
    }
    // The expected message is taken by now, so a further one would have no reader and hold Trace
    // back past this wait. Returning in time therefore proves that nothing more was sent.
    const bool returned = trace.WaitFor(base::seconds(10));
    if (!returned) f.clock.Advance(kSendTimeout);  // lets the stray Send give up
    EXPECT_TRUE(returned) << "Trace sent more than expected";
  }
}

TEST(EventTracerTest, ConcurrentTracesSendOneAtATime) {
  Fixture f;
  // Both tasks trace the same event, so it does not matter which of them gets the lock first.
  const holepunch::Event evt =
      f.Make(holepunch::kStartHolePunchEvtT, holepunch::StartHolePunchEvt{});
  base::Task first([&](const base::Context&) { f.tracer.Trace(evt); });
  base::Task second([&](const base::Context&) { f.tracer.Trace(evt); });
  // An armed timer shows that one Trace has reached its wait in Send.
  ASSERT_TRUE(f.clock.AwaitTimers(1, base::seconds(10)));
  // Under the tracer's lock the second Send cannot start while the first waits for the hub.
  EXPECT_FALSE(f.clock.AwaitTimers(2, base::milliseconds(200)));
  // The first Take frees the Trace that holds the lock; the other can then send, and the second
  // Take gets its message.
  EXPECT_TRUE(f.Take().has_value());
  EXPECT_TRUE(f.Take().has_value());
}

}  // namespace
}  // namespace zerla::p2p
