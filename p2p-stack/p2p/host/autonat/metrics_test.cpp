/*
 * Checks the metrics at three levels: hooks called directly, a detector driven by a manual clock,
 * and a service answering requests over loopback. Each test uses a registerer of its own, yet the
 * collectors behind it live as long as the process, so values carry over from one test to the
 * next. Counters are therefore compared with a reading taken beforehand. Where another thread does
 * the update, the test polls with Eventually instead of reading once.
 */
#include "p2p-stack/p2p/host/autonat/metrics.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/full_io.h"
#include "base/testing/eventually.h"
#include "p2p-stack/p2p/host/autonat/autonat.h"
#include "p2p-stack/p2p/host/autonat/message.h"
#include "p2p-stack/p2p/host/autonat/testing/fake_dialer.h"
#include "p2p-stack/p2p/host/autonat/testing/scripted_host.h"
#include "p2p-stack/p2p/host/blank/blank.h"
#include "p2p-stack/p2p/net/swarm/testing/loopback_swarm.h"
#include "p2p-stack/p2p/protocol/circuitv2/delimited.h"

namespace p2p::autonat {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;
namespace pb = ::autonat::pb;

// The cast gives null when the collector is of another type than `T`, so ask for the type
// metrics.cpp creates: GaugeVec or CounterVec.
template <typename T>
std::shared_ptr<T> Find(base::metrics::Registerer& reg, const std::string& name) {
  return std::dynamic_pointer_cast<T>(reg.Find("libp2p_autonat_" + name));
}

TEST(AutoNATMetricsTest, CollectorsLabelsAndHooks) {
  base::metrics::Registerer reg;
  auto mt = NewMetricsTracer({WithRegisterer(&reg)});
  auto again = NewMetricsTracer({WithRegisterer(&reg)});
  ASSERT_TRUE(mt && again) << "a second registration is accepted";
  struct Named {
    const char* name;
    const char* help;
    std::vector<std::string> labels;
  };
  const Named named[] = {
      {"reachability_status", "Current node reachability", {}},
      {"reachability_status_confidence", "Node reachability status confidence", {}},
      {"received_dial_response_total", "Count of dial responses for client", {"response_status"}},
      {"outgoing_dial_response_total", "Count of dial responses for server", {"response_status"}},
      {"outgoing_dial_refused_total",
       "Count of dial requests refused by server",
       {"refusal_reason"}},
      {"next_probe_timestamp", "Time of next probe", {}},
  };
  for (const Named& n : named) {
    SCOPED_TRACE(n.name);
    auto c = reg.Find(std::string("libp2p_autonat_") + n.name);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Help(), n.help);
    EXPECT_EQ(c->LabelNames(), n.labels);
  }

  const std::pair<int, const char*> labels[] = {
      {0, "ok"},
      {100, "dial error"},
      {101, "dial refused"},
      {200, "bad request"},
      {300, "internal error"},
      {7, "unknown"},
  };
  auto received = Find<base::metrics::CounterVec>(reg, "received_dial_response_total");
  for (const auto& [status, label] : labels) {
    SCOPED_TRACE(label);
    EXPECT_STREQ(ResponseStatusLabel(status), label);
    // Only the growth by one is checked, since the absolute count depends on what ran earlier in
    // the process.
    const double before = received->Value({label});
    mt->ReceivedDialResponse(static_cast<ResponseStatus>(status));
    EXPECT_EQ(received->Value({label}), before + 1);
  }

  auto refused = Find<base::metrics::CounterVec>(reg, "outgoing_dial_refused_total");
  const double blocked = refused->Value({"dial blocked"});
  // Counts through the second tracer, whereas the loop above used the first.
  again->OutgoingDialRefused("dial blocked");
  EXPECT_EQ(refused->Value({"dial blocked"}), blocked + 1) << "every tracer shares the collectors";

  mt->ReachabilityStatus(network::Reachability::ReachabilityPrivate);
  mt->ReachabilityStatusConfidence(2);
  // The 999 ms show that the time is cut to whole seconds, not rounded up to 1,700,000,001.
  mt->NextProbeTime(base::WallTime(std::chrono::milliseconds(1'700'000'000'999)));
  EXPECT_EQ(Find<base::metrics::GaugeVec>(reg, "reachability_status")->Value({}), 2);
  EXPECT_EQ(Find<base::metrics::GaugeVec>(reg, "reachability_status_confidence")->Value({}), 2);
  EXPECT_EQ(Find<base::metrics::GaugeVec>(reg, "next_probe_timestamp")->Value({}), 1'700'000'000);
}

TEST(AutoNATMetricsTest, TheDetectorsStatusAndConfidenceReachTheGauges) {
  base::metrics::Registerer reg;
  base::ManualClock clock;
  testing::ScriptedHost h;
  h.SetAddrs({multiaddr::Multiaddr::Parse("/ip4/5.5.5.5/tcp/1").value()});
  h.AddPeer(testing::RandomPeer(), {multiaddr::Multiaddr::Parse("/ip4/9.9.9.9/tcp/1").value()});
  auto nat = New(h, {WithMetricsTracer(NewMetricsTracer({WithRegisterer(&reg)})),
                     [&](config& c) -> base::Result<void> {
                       c.clock = &clock;
                       return {};
                     }});
  ASSERT_TRUE(nat.has_value()) << nat.error();
  auto status = Find<base::metrics::GaugeVec>(reg, "reachability_status");
  auto confidence = Find<base::metrics::GaugeVec>(reg, "reachability_status_confidence");
  // The clock may move only once the detector has set its timers; one set after an advance would
  // count from the later time and not fire when expected.
  ASSERT_TRUE(clock.AwaitTimers(2, 10s));
  // Both answers are queued before the clock moves, so each of the two probes finds one waiting.
  ASSERT_TRUE(h.replies.TryPush(testing::AnswerWith(pb::Message::OK)));
  ASSERT_TRUE(h.replies.TryPush(testing::AnswerWith(pb::Message::OK)));
  clock.Advance(15s);
  // Seeing 1 proves a fresh write after the hook test, which leaves 2 in both gauges.
  ASSERT_TRUE(Eventually([&] { return status->Value({}) == 1; }));
  // The second OK agrees with the first, so it raises the confidence and leaves the status as it
  // is.
  clock.Advance(90s);
  ASSERT_TRUE(Eventually([&] { return confidence->Value({}) == 1; }));
  EXPECT_TRUE((*nat)->Close().has_value());
}

// Node A serves dial-backs (through a dialer that never dials anything real); B asks over
// loopback, where A sees B at 127.0.0.1 and so refuses to dial it.
class ServedResponsesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* n : {&a_, &b_}) {
      auto s = swarm::testing::NewLoopbackSwarm();
      ASSERT_TRUE(s.has_value()) << s.error();
      *n = std::move(*s);
    }
    // Each host is given its swarm's event bus, so both publish and subscribe in the same place.
    ha_ = blank::NewBlankHost(a_->swarm, {[this](blank::config& c) { c.eventBus = a_->bus; }});
    hb_ = blank::NewBlankHost(b_->swarm, {[this](blank::config& c) { c.eventBus = b_->bus; }});
    ASSERT_TRUE(ha_ && hb_);
    auto nat = New(*ha_, {EnableService(std::make_shared<testing::FakeDialer>()),
                          WithMetricsTracer(NewMetricsTracer({WithRegisterer(&reg_)}))});
    ASSERT_TRUE(nat.has_value()) << nat.error();
    nat_ = std::move(*nat);
    ASSERT_TRUE(hb_->Connect(ctx_, a_->Info()).has_value());
    outgoing_ = Find<base::metrics::CounterVec>(reg_, "outgoing_dial_response_total");
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp has failed, and then there may be no detector
    // to close.
    if (nat_) {
      EXPECT_TRUE(nat_->Close().has_value());
    }
  }

  // Sends `req` and returns the answer's status.
  std::optional<int> Ask(const pb::Message& req) {
    // Every failed step gives nullopt, which keeps "no answer" apart from a real status, including
    // OK, whose value is 0.
    auto s = hb_->NewStream(ctx_, a_->id, {std::string(kProtocol)});
    if (!s) return std::nullopt;
    if (!circuitv2::DelimitedWriter(**s).WriteMsg(req)) return std::nullopt;
    pb::Message res;
    circuitv2::DelimitedReader reader(**s, kMaxMsgSize);
    if (!reader.ReadMsg(res)) return std::nullopt;
    std::ignore = (*s)->Close();
    return res.dialresponse().status();
  }

  double Count(const char* label) const { return outgoing_->Value({label}); }

  // The ten seconds start when the fixture is built, so they cover connecting as well as all
  // requests of the test.
  std::pair<base::Context, base::CancelFunc> timeout_ = base::WithTimeout(base::Background(), 10s);
  base::Context ctx_ = timeout_.first;
  base::metrics::Registerer reg_;
  // Members are destroyed in reverse order, so the detector goes before the hosts and the hosts
  // before the swarms they were built on.
  std::unique_ptr<swarm::testing::LoopbackSwarm> a_, b_;
  std::shared_ptr<blank::BlankHost> ha_, hb_;
  std::unique_ptr<AutoNAT> nat_;
  std::shared_ptr<base::metrics::CounterVec> outgoing_;
};

TEST_F(ServedResponsesTest, EveryAnswerWrittenIsCountedByItsStatus) {
  pb::Message no_peer;
  no_peer.set_type(pb::Message::DIAL);
  // Calling the mutable accessor marks `dial` as present while its peer stays unset, which is the
  // case under test.
  no_peer.mutable_dial();
  const pb::Message from_loopback = newDialMessage(b_->id, {});
  struct Case {
    const char* name;
    const pb::Message& req;
    int status;
    const char* label;
  };
  const Case cases[] = {
      {"no peer info", no_peer, pb::Message::E_BAD_REQUEST, "bad request"},
      {"a loopback requester", from_loopback, pb::Message::E_DIAL_REFUSED, "dial refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double before = Count(c.label);
    EXPECT_EQ(Ask(c.req), c.status);
    // The answer can reach B before A has updated its counter, so the count is polled.
    EXPECT_TRUE(Eventually([&] { return Count(c.label) == before + 1; }));
  }
}

TEST_F(ServedResponsesTest, AStreamResetBeforeTheAnswerCountsNothing) {
  // Sums the labels of all named statuses, so a wrongly counted answer shows up whichever status
  // it was given.
  double before = 0;
  for (const char* label : {"ok", "dial error", "dial refused", "bad request", "internal error"}) {
    before += Count(label);
  }
  auto s = hb_->NewStream(ctx_, a_->id, {std::string(kProtocol)});
  ASSERT_TRUE(s.has_value()) << s.error();
  // The length prefix 0x05 announces five bytes but only one follows, so the service cannot have a
  // whole message when the reset comes.
  ASSERT_TRUE(base::WriteFull(**s, base::Bytes{0x05, 0x08}).has_value()) << "half a message";
  ASSERT_TRUE((*s)->Reset().has_value());
  pb::Message dial_msg;
  // A response type sent as a request is well formed, so it tests the check on the type and not
  // the parser.
  dial_msg.set_type(pb::Message::DIAL_RESPONSE);
  EXPECT_EQ(Ask(dial_msg), std::nullopt) << "an unexpected type gets no answer";
  // A counted answer after both: the totals grow by that one alone.
  EXPECT_EQ(Ask(newDialMessage(b_->id, {})), pb::Message::E_DIAL_REFUSED);
  ASSERT_TRUE(Eventually([&] { return Count("dial refused") > 0; }));
  double after = 0;
  // The sum is rebuilt on each poll and must equal `before` plus one exactly: had the reset stream
  // or the wrong type been counted too, it would be two or three higher. `after` lives outside the
  // lambda so the failure message can print the difference.
  ASSERT_TRUE(Eventually([&] {
    after = 0;
    for (const char* label :
         {"ok", "dial error", "dial refused", "bad request", "internal error"}) {
      after += Count(label);
    }
    return after == before + 1;
  })) << after - before;
}

}  // namespace
}  // namespace p2p::autonat
