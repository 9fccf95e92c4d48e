/*
 * Checks the tracer through the options that build it: the JSON text of its events, the numbering
 * and expiry of attempts, the replacement of one option by the next, and the end of the clean-up
 * task. A manual clock drives time, so minutes pass without waiting. The fixture shares one clock
 * and one event recorder among the tracers of a test. Since the clean-up runs on its own task,
 * tests wait for its timer to be armed before they advance the clock.
 */
#include "p2p-stack/p2p/protocol/holepunch/tracer.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "p2p-stack/core/crypto/ed25519.h"

namespace p2p::holepunch {
namespace {

using base::minutes;
using base::seconds;
using ::testing::ElementsAre;

// Each call generates a fresh random key, so the IDs in a test stand for different peers.
peer::ID NewID() {
  auto pair = crypto::GenerateEd25519Key(crypto::SecureRandom);
  return *peer::IDFromPublicKey(*pair->pub);
}

multiaddr::Multiaddr MA(const char* text) { return *multiaddr::Multiaddr::Parse(text); }

class RecordingEventTracer final : public EventTracer {
 public:
  void Trace(const Event& evt) override {
    std::lock_guard lock(mu_);
    events_.push_back(evt);
  }
  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<int> Attempts() const {
    std::vector<int> out;
    // Works on the copy from Events and takes no lock itself: Events locks mu_, and a std::mutex
    // must not be locked twice by one thread.
    for (const Event& e : Events()) {
      if (const auto* a = std::get_if<HolePunchAttemptEvt>(&e.Evt)) out.push_back(a->Attempt);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// Needs no lock in these tests: the tracer calls it directly on the test's thread, and the
// clean-up task never touches metrics.
class CountingMetricsTracer final : public MetricsTracer {
 public:
  void DirectDialFinished(bool success) override { dials.push_back(success); }
  void HolePunchFinished(const std::string& side, int, const std::vector<multiaddr::Multiaddr>&,
                         const std::vector<multiaddr::Multiaddr>&,
                         const std::shared_ptr<network::Conn>&) override {
    finished.push_back(side);
  }
  std::vector<bool> dials;
  std::vector<std::string> finished;
};

class TracerTest : public ::testing::Test {
 protected:
  // Sets self and clock before running the options in order, as they read both. With no options
  // the result is null.
  std::shared_ptr<tracer> Make(const std::vector<Option>& opts) {
    Settings s{.self = self_, .clock = &clock_, .tracer = nullptr};
    for (const Option& opt : opts) EXPECT_TRUE(opt(s).has_value());
    return s.tracer;
  }
  nlohmann::json EvtOf(const Event& e) { return nlohmann::json::parse(e.MarshalJSON())["Evt"]; }

  // A fixture member, so it outlives the tracers local to a test body, which hold it by reference.
  base::ManualClock clock_;
  const peer::ID self_ = NewID();
  const peer::ID remote_ = NewID();
  std::shared_ptr<RecordingEventTracer> events_ = std::make_shared<RecordingEventTracer>();
};

TEST_F(TracerTest, EventsInTheirJSONForm) {
  auto t = Make({WithTracer(events_)});
  // 1,700,000,000 seconds must come out as 1700000000000000000 in Timestamp, which is in
  // nanoseconds.
  clock_.SetWall(base::WallTime(std::chrono::seconds(1'700'000'000)));
  t->DirectDialFailed(remote_, seconds(10), base::Error("dial backoff"));
  t->DirectDialSuccessful(remote_, seconds(1));
  // An empty text on purpose: this record must keep its Error key, while the successful dial above
  // must have none.
  t->ProtocolError(remote_, base::Error(""));
  t->StartHolePunch(remote_, {MA("/ip4/192.0.2.1/udp/1/quic-v1"), MA("/ip6/2001:db8::1/tcp/2")},
                    base::milliseconds(30));
  t->EndHolePunch(remote_, seconds(2), nullptr);
  // Named because EndHolePunch takes a pointer, where null would mean success.
  const base::Error failed("all dials failed");
  t->EndHolePunch(remote_, seconds(3), &failed);

  const std::vector<Event> got = events_->Events();
  ASSERT_EQ(got.size(), 6u);
  // One event is compared as whole text, which fixes the outer keys and their order; the cases
  // below check only Type and Evt.
  EXPECT_EQ(got[0].MarshalJSON(), "{\"Timestamp\":1700000000000000000,\"Peer\":\"" +
                                      self_.String() + "\",\"Remote\":\"" + remote_.String() +
                                      "\",\"Type\":\"DirectDial\",\"Evt\":{\"Success\":false,"
                                      "\"EllapsedTime\":10000000000,\"Error\":\"dial backoff\"}}");
  struct Case {
    const char* type;
    const char* evt;
  };
  const Case cases[] = {
      {"DirectDial", R"({"Success":true,"EllapsedTime":1000000000})"},
      {"ProtocolError", R"({"Error":""})"},
      {"StartHolePunch",
       R"({"RemoteAddrs":["/ip4/192.0.2.1/udp/1/quic-v1","/ip6/2001:db8::1/tcp/2"],"RTT":30000000})"},
      {"EndHolePunch", R"({"Success":true,"EllapsedTime":2000000000})"},
      {"EndHolePunch", R"({"Success":false,"EllapsedTime":3000000000,"Error":"all dials failed"})"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].type);
    // Parsed as ordered_json so that dump gives the keys back in their written order and the
    // comparison covers it. Index i + 1 skips the event checked above.
    const nlohmann::ordered_json j = nlohmann::ordered_json::parse(got[i + 1].MarshalJSON());
    EXPECT_EQ(j["Type"], cases[i].type);
    EXPECT_EQ(j["Evt"].dump(), cases[i].evt);
  }
}

TEST_F(TracerTest, AttemptsCountPerPeerUntilTheCleanUpDropsThem) {
  auto t = Make({WithTracer(events_)});
  ASSERT_TRUE(t->Start().has_value());
  const peer::ID other = NewID();
  for (int i = 0; i < 3; ++i) t->HolePunchAttempt(remote_);
  t->HolePunchAttempt(other);
  // Waits until the task has armed its timer for minute 2. Were the clock advanced first, the task
  // would arm it from the new time, for minute 4, and no pass would run at 2.
  ASSERT_TRUE(clock_.AwaitTimers(1, seconds(5)));
  clock_.Advance(minutes(2));  // a clean-up pass; both peers are recent
  // The loop re-arms only after gc returns, so a pending timer shows that the pass is over and the
  // next attempt cannot race it.
  ASSERT_TRUE(clock_.AwaitTimers(1, seconds(5)));
  t->HolePunchAttempt(remote_);
  // The final 4 shows that remote's count survived the pass, and the 1 before it that other is
  // counted separately.
  EXPECT_THAT(events_->Attempts(), ElementsAre(1, 2, 3, 1, 4));

  // Passes at 4, 6 and 8 minutes: the one at 8 finds remote's last attempt (at 2) 6 minutes old,
  // other's (at 0) went at 6.
  for (int i = 0; i < 3; ++i) {
    // Advances in steps of one interval so that each pass runs at its own time; a single jump of 6
    // minutes would fire the timer just once.
    clock_.Advance(minutes(2));
    ASSERT_TRUE(clock_.AwaitTimers(1, seconds(5)));
  }
  t->HolePunchAttempt(remote_);
  t->HolePunchAttempt(other);
  // Both peers start again at 1, as their entries were dropped.
  EXPECT_THAT(events_->Attempts(), ElementsAre(1, 2, 3, 1, 4, 1, 1));
  t->Close();
  EXPECT_EQ(clock_.PendingTimers(), 0u) << "Close ends the clean-up task";
}

TEST_F(TracerTest, TheLastOptionReplacesTheWholeTracer) {
  auto metrics = std::make_shared<CountingMetricsTracer>();
  const std::vector<multiaddr::Multiaddr> none;

  // Metrics first, then events: no metrics are reported.
  auto events_only = Make({WithMetricsTracer(metrics), WithTracer(events_)});
  events_only->DirectDialSuccessful(remote_, seconds(1));
  events_only->HolePunchFinished("initiator", 1, none, none, nullptr);
  EXPECT_TRUE(metrics->dials.empty());
  EXPECT_TRUE(metrics->finished.empty());
  // The dial is the one event: HolePunchFinished goes to metrics only.
  EXPECT_EQ(events_->Events().size(), 1u);

  // Metrics alone: counted, no events, no attempt numbers, and no clean-up task.
  auto metrics_only = Make({WithTracer(events_), WithMetricsTracer(metrics)});
  ASSERT_TRUE(metrics_only->Start().has_value());
  // Start reports success without launching anything, so no timer is pending.
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  metrics_only->DirectDialFailed(remote_, seconds(1), base::Error("x"));
  metrics_only->HolePunchAttempt(remote_);
  metrics_only->HolePunchFinished("receiver", 1, none, none, nullptr);
  EXPECT_THAT(metrics->dials, ElementsAre(false));
  EXPECT_THAT(metrics->finished, ElementsAre("receiver"));
  // Still the event from events_only: the later metrics option replaced the tracer that held
  // events_.
  EXPECT_EQ(events_->Events().size(), 1u);

  // Neither: the absent tracer does nothing at all, and closes at once.
  tracer absent(nullptr, nullptr, self_, clock_);
  ASSERT_TRUE(absent.Start().has_value());
  absent.HolePunchAttempt(remote_);
  absent.DirectDialSuccessful(remote_, seconds(1));
  absent.Close();
  EXPECT_EQ(events_->Events().size(), 1u);
}

TEST_F(TracerTest, AStartedTracerThatIsDestroyedJoinsItsTask) {
  {
    auto t = Make({WithTracer(events_)});
    ASSERT_TRUE(t->Start().has_value());
    // Makes sure the task is in its timed wait, so the destructor has to interrupt it.
    ASSERT_TRUE(clock_.AwaitTimers(1, seconds(5)));
  }
  // No Close was called; the destructor alone must have ended the task and its timer by the end of
  // the scope.
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

}  // namespace
}  // namespace p2p::holepunch
