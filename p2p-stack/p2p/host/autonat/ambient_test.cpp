/*
 * Drives the detector by hand: a manual clock decides when it wakes, a scripted host counts the
 * streams it opens and answers from a queue, and a recording tracer tells what it decided. A
 * typical test moves the clock to the next probe, pushes an answer, then waits with Eventually
 * until the tracer shows that the loop has taken it in, since the loop runs on its own task.
 * Others cover the options of New: a forced reachability, the source of the addresses sent to
 * peers, and settings that are refused.
 */
#include "p2p-stack/p2p/host/autonat/ambient.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/random.h"
#include "base/testing/eventually.h"
#include "p2p-stack/core/event/events.h"
#include "p2p-stack/p2p/host/autonat/autonat.h"
#include "p2p-stack/p2p/host/autonat/message.h"
#include "p2p-stack/p2p/host/autonat/testing/recording_tracer.h"
#include "p2p-stack/p2p/host/autonat/testing/scripted_host.h"
#include "p2p-stack/p2p/protocol/circuitv2/delimited.h"

namespace p2p::autonat {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using base::testing::Eventually;
using network::Reachability;
using testing::AnswerWith;
using testing::OpenFails;
using testing::RandomPeer;
using testing::Reply;
namespace pb = ::autonat::pb;

multiaddr::Multiaddr Addr(std::string_view text) {
  return multiaddr::Multiaddr::Parse(text).value();
}

event::EvtPeerIdentificationCompleted Identified(const peer::ID& p) {
  event::EvtPeerIdentificationCompleted e;
  e.Peer = p;
  return e;
}

// The detector uses clock_, random_ and h_ through its options, so they are declared before nat_
// and destroyed after it.
class AmbientAutoNATTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.SetAddrs({Addr("/ip4/5.5.5.5/tcp/4001")});
    // Subscribed before any detector exists, so that not even a first change can be missed.
    auto sub = h_.EventBus()->Subscribe(event::EventType::Of<event::EvtLocalReachabilityChanged>());
    ASSERT_TRUE(sub.has_value());
    changes_ = std::move(*sub);
  }
  void TearDown() override {
    if (nat_) {
      EXPECT_TRUE(nat_->Close().has_value());
    }
  }

  // Starts the detector on the manual clock and waits until it has armed its boot timer.
  void Start(std::vector<Option> extra = {}) {
    std::vector<Option> opts = {
        UsingAddresses([this] { return h_.Addrs(); }),
        WithMetricsTracer(tracer_),
        [this](config& c) -> base::Result<void> {
          c.clock = &clock_;
          c.random = &random_;
          return {};
        },
    };
    opts.insert(opts.end(), extra.begin(), extra.end());
    auto nat = New(h_, std::move(opts));
    ASSERT_TRUE(nat.has_value()) << nat.error();
    nat_ = std::move(*nat);
    // Moving the clock before the loop has set its timers would make the boot delay count from the
    // later time, and the first probe would not start when expected.
    ASSERT_TRUE(clock_.AwaitTimers(2, 10s)) << "the boot timer and the ticker";
  }

  // The delay from now to the probe time last reported.
  base::Duration NextDelay() const { return tracer_->NextProbes().back() - clock_.WallNow(); }

  // Moves the clock to the next probe time and waits until that probe has started and the loop
  // has scheduled after it. A probe already started by a timer due at once counts too.
  void AdvanceToProbe(base::Duration delay) {
    // Opened counts the host's streams over its whole life, so the test keeps its own running
    // total to compare.
    ++probes_;
    clock_.Advance(delay);
    ASSERT_TRUE(Eventually([&] { return h_.Opened() == probes_; })) << "no probe started";
    ASSERT_TRUE(Eventually([&] {
      auto next = tracer_->NextProbes();
      // Once the clock has moved, the last report equals the present, so only a later one shows
      // that the loop has handled the timer and scheduled again.
      return !next.empty() && next.back() > clock_.WallNow();
    }));
  }

  // Events received so far.
  int Events() {
    // Empties the queue without waiting; call it only once the loop is known to have acted, or a
    // late event is missing from the count.
    while (auto e = changes_->Out().TryPop()) {
      last_event_ = std::any_cast<event::EvtLocalReachabilityChanged>(*e).Reachability;
      ++events_;
    }
    return events_;
  }

  base::ManualClock clock_;
  base::SeededRandom random_{7};
  testing::ScriptedHost h_;
  std::shared_ptr<testing::RecordingTracer> tracer_ = std::make_shared<testing::RecordingTracer>();
  std::unique_ptr<event::Subscription> changes_;
  std::unique_ptr<AutoNAT> nat_;
  int events_ = 0;
  // Probes the test has had started.
  int probes_ = 0;
  Reachability last_event_ = Reachability::ReachabilityUnknown;
};

TEST_F(AmbientAutoNATTest, OutcomesDriveStatusConfidenceScheduleAndService) {
  h_.AddPeer(RandomPeer(), {Addr("/ip4/9.9.9.9/tcp/4001")});
  auto dialer = std::make_shared<testing::PeersNetwork>();
  Start({EnableService(dialer)});
  const std::string proto(kProtocol);
  EXPECT_TRUE(h_.Serves(proto)) << "New enables the service it builds";

  // What must hold after `reply` has been taken in: `next` is the wait until the following probe,
  // and `events` is the running total of status changes, not those of this step alone.
  struct Step {
    const char* name;
    Reply reply;
    Reachability status;
    int confidence;
    base::Duration next;
    int events;
    bool serving;
  };
  const auto P = Reachability::ReachabilityPublic;
  const auto V = Reachability::ReachabilityPrivate;
  const auto U = Reachability::ReachabilityUnknown;
  // Each row starts from the state the row above left. The first success sets public at confidence
  // 0 and three more reach 3, where the wait grows from 90 s to 15 min; three dial errors bring it
  // back to 0, and the fourth makes the node private and stops the service. From private a single
  // success is enough to return.
  const Step steps[] = {
      {"first success", AnswerWith(pb::Message::OK), P, 0, 90s, 1, true},
      {"second", AnswerWith(pb::Message::OK), P, 1, 90s, 1, true},
      {"third", AnswerWith(pb::Message::OK), P, 2, 90s, 1, true},
      {"fourth: certain", AnswerWith(pb::Message::OK), P, 3, 15min, 1, true},
      {"refusal changes nothing", AnswerWith(pb::Message::E_DIAL_REFUSED), P, 3, 15min, 1, true},
      {"dial error", AnswerWith(pb::Message::E_DIAL_ERROR), P, 2, 90s, 1, true},
      {"dial error", AnswerWith(pb::Message::E_DIAL_ERROR), P, 1, 90s, 1, true},
      {"dial error", AnswerWith(pb::Message::E_DIAL_ERROR), P, 0, 90s, 1, true},
      {"dial error: private", AnswerWith(pb::Message::E_DIAL_ERROR), V, 0, 90s, 2, false},
      {"private again", AnswerWith(pb::Message::E_DIAL_ERROR), V, 1, 90s, 2, false},
      {"success from private", AnswerWith(pb::Message::OK), P, 0, 90s, 3, true},
      {"success", AnswerWith(pb::Message::OK), P, 1, 90s, 3, true},
      {"bad request lowers", AnswerWith(pb::Message::E_BAD_REQUEST), P, 0, 90s, 3, true},
      {"success", AnswerWith(pb::Message::OK), P, 1, 90s, 3, true},
      {"internal error lowers", AnswerWith(pb::Message::E_INTERNAL_ERROR), P, 0, 90s, 3, true},
      {"failed stream: unknown", OpenFails(), U, 0, 90s, 4, true},
      {"refusal while unknown", AnswerWith(pb::Message::E_DIAL_REFUSED), U, 0, 2s, 4, true},
  };
  size_t recorded = 0;
  size_t answered = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // No probe time is reported before the first pass, so the first step uses the 15 s boot delay.
    AdvanceToProbe(tracer_->NextProbes().empty() ? 15s : NextDelay());
    ASSERT_TRUE(h_.replies.TryPush(s.reply));
    const bool refused = s.reply.answer.dialresponse().status() == pb::Message::E_DIAL_REFUSED;
    // A refusal adds an answer but no outcome, a stream that failed to open adds an outcome but no
    // answer, hence two totals.
    if (!refused) ++recorded;
    if (!s.reply.error) ++answered;
    // A refusal records nothing, so only the probe's report of the answer shows it was read:
    // moving the clock on before that would time the probe out and leave its answer queued for
    // the next probe, one step behind for the rest of the run.
    ASSERT_TRUE(Eventually([&] {
      // The clock has stood still since the probe started, so the wait still to go is the whole
      // interval chosen after it.
      return tracer_->Received().size() == answered && tracer_->Confidences().size() == recorded &&
             NextDelay() == s.next && nat_->Status() == s.status;
    })) << "status "
        << static_cast<int>(nat_->Status()) << ", next in " << NextDelay().count() << ", "
        << tracer_->Received().size() << " answers read";
    if (!refused) {
      EXPECT_EQ(tracer_->Confidences().back(), s.confidence);
    }
    EXPECT_EQ(Events(), s.events);
    EXPECT_EQ(last_event_, s.events == 0 ? U : tracer_->Statuses().back());
    EXPECT_EQ(h_.Serves(proto), s.serving);
  }
  // Four entries for seventeen steps: the status is reported on a change only.
  EXPECT_EQ(tracer_->Statuses(), (std::vector<Reachability>{P, V, P, U}));
}

// An answer whose status is missing, or a number with no name (which proto2 reads as OK), is no
// outcome: fed as raw bytes, neither may make the node public.
TEST_F(AmbientAutoNATTest, AnswersWithoutAKnownStatusLeaveReachabilityUnknown) {
  h_.AddPeer(RandomPeer(), {Addr("/ip4/9.9.9.9/tcp/4001")});
  Start();
  struct Case {
    const char* name;
    std::string raw;  // an encoded Message
  };
  const Case cases[] = {
      {"status 102", "\x08\x01\x1a\x02\x08\x66"s},
      {"no status", "\x08\x01\x1a\x00"s},
      {"no dialResponse", "\x08\x01"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdvanceToProbe(tracer_->NextProbes().empty() ? 15s : NextDelay());
    Reply reply;
    ASSERT_TRUE(reply.answer.ParseFromString(c.raw));
    ASSERT_TRUE(h_.replies.TryPush(std::move(reply)));
    // Each of these answers is taken as an unknown outcome, which reports the confidence once per
    // probe, so the probe total doubles as the expected count.
    const size_t recorded = static_cast<size_t>(probes_);
    ASSERT_TRUE(Eventually([&] { return tracer_->Confidences().size() == recorded; }));
    EXPECT_EQ(nat_->Status(), Reachability::ReachabilityUnknown);
  }
  // Unknown after unknown is no change, so nothing is published, and the tracer is told of no
  // received status.
  EXPECT_EQ(Events(), 0);
  EXPECT_TRUE(tracer_->Received().empty());
}

// The loop stops its timers only on its way out: none pending once Close has returned means the
// loop has ended, service or not. A Close that returned before the loop had ended would show only
// now and then, when the loop is slow to leave: hence the rounds, each with a probe held open that
// the way out waits for.
TEST_F(AmbientAutoNATTest, CloseReturnsOnceTheLoopHasEnded) {
  h_.AddPeer(RandomPeer(), {Addr("/ip4/9.9.9.9/tcp/4001")});
  for (const bool service : {false, true}) {
    SCOPED_TRACE(service ? "with the service" : "without a service");
    for (int round = 0; round < 100; ++round) {
      std::vector<Option> opts;
      if (service) opts.push_back(EnableService(std::make_shared<testing::PeersNetwork>()));
      // The host and its stream count live on through the 200 rounds, so each round takes up the
      // count where the last one ended.
      probes_ = h_.Opened();
      Start(std::move(opts));
      ASSERT_NO_FATAL_FAILURE(AdvanceToProbe(15s));
      ASSERT_TRUE(nat_->Close().has_value());
      // Zero also matters to the next round: leftover timers would satisfy Start's wait for two
      // before the new loop has set its own.
      ASSERT_EQ(clock_.PendingTimers(), 0u) << "round " << round;
      nat_.reset();
    }
  }
}

TEST_F(AmbientAutoNATTest, WithoutAnAutoNATPeerItStaysUnknownUntilIdentifyShowsOne) {
  const peer::ID plain = RandomPeer();
  h_.AddPeer(plain, {Addr("/ip4/9.9.9.9/tcp/4001")}, /*autonat=*/false);
  Start();
  auto emitter =
      h_.EventBus()->Emitter(event::EventType::Of<event::EvtPeerIdentificationCompleted>());
  ASSERT_TRUE(emitter.has_value());

  // Boot, then two retries: no candidate, so no stream, and the next look is 90 s later.
  clock_.Advance(15s);
  for (int i = 0; i < 3; ++i) {
    // Passes come 15, 105, 195 and 285 s after the start, each finding no peer to ask and still
    // scheduling the next 90 s later.
    ASSERT_TRUE(Eventually([&] { return tracer_->NextProbes().size() == size_t(i) + 1; }));
    EXPECT_EQ(NextDelay(), 90s);
    clock_.Advance(90s);
  }
  ASSERT_TRUE(Eventually([&] { return tracer_->NextProbes().size() == 4; }));
  EXPECT_EQ(h_.Opened(), 0);
  EXPECT_EQ(nat_->Status(), Reachability::ReachabilityUnknown);

  // Identify of a peer without the protocol changes nothing.
  ASSERT_TRUE((*emitter)->Emit(Identified(plain)).has_value());
  // The event brings a pass of the loop but no probe, so the last look and the 90 s counted from
  // it stay as they were.
  ASSERT_TRUE(Eventually([&] { return tracer_->NextProbes().size() == 5; }));
  EXPECT_EQ(NextDelay(), 90s);

  // One that speaks it forces a look 2 s after the last one.
  const peer::ID server = RandomPeer();
  h_.AddPeer(server, {Addr("/ip4/8.8.8.8/tcp/4001")});
  clock_.Advance(30s);
  ASSERT_TRUE((*emitter)->Emit(Identified(server)).has_value());
  // The forced pass reports a time that is due at once, so the timer may add a seventh report
  // before this is checked; entry 5 is the one from the event.
  ASSERT_TRUE(Eventually([&] { return tracer_->NextProbes().size() >= 6; }));
  EXPECT_EQ(tracer_->NextProbes()[5], clock_.WallNow())
      << "2 s after the last check lies in the past: at once";
  ASSERT_TRUE(Eventually([&] { return h_.Opened() == 1; }));
  EXPECT_EQ(tracer_->Confidences().size(), 0u);
}

TEST_F(AmbientAutoNATTest, PeersThatCannotTestTheNodeAreNeverChosen) {
  h_.AddPeer(RandomPeer(), {Addr("/ip4/5.5.5.5/tcp/5000")});
  h_.AddPeer(RandomPeer(), {Addr("/ip4/192.168.1.7/tcp/4001"), Addr("/ip6/fd00::7/tcp/4001")});
  h_.AddPeer(RandomPeer(),
             {Addr("/ip4/9.9.9.9/udp/1/quic-v1/p2p/"
                   "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit")});
  Start();
  clock_.Advance(15s);
  for (size_t passes = 1; passes <= 3; ++passes) {
    // Each pass is awaited before NextDelay is read, which would otherwise go by the report before
    // it.
    ASSERT_TRUE(Eventually([&] { return tracer_->NextProbes().size() == passes; }));
    clock_.Advance(NextDelay());
  }
  EXPECT_EQ(h_.Opened(), 0);
}

TEST_F(AmbientAutoNATTest, AnAddressUpdateBeforeTheBootDelayProbesAtOnce) {
  h_.AddPeer(RandomPeer(), {Addr("/ip4/9.9.9.9/tcp/4001")});
  Start();
  auto emitter = h_.EventBus()->Emitter(event::EventType::Of<event::EvtLocalAddressesUpdated>());
  ASSERT_TRUE(emitter.has_value());
  // The detector takes nothing from this event but the wake-up; as no probe has run yet, the pass
  // finds the first one overdue.
  ASSERT_TRUE((*emitter)->Emit(event::EvtLocalAddressesUpdated{}).has_value());
  ASSERT_TRUE(Eventually([&] { return h_.Opened() == 1; })) << "no probe without moving time";
  EXPECT_EQ(tracer_->NextProbes().front(), clock_.WallNow());
}

TEST_F(AmbientAutoNATTest, NoSeventhProbeWhileSixAreOutstanding) {
  const peer::ID server = RandomPeer();
  h_.AddPeer(server, {Addr("/ip4/9.9.9.9/tcp/4001")});
  Start();
  auto emitter =
      h_.EventBus()->Emitter(event::EventType::Of<event::EvtPeerIdentificationCompleted>());
  ASSERT_TRUE(emitter.has_value());
  // Identify completions force a look 2 s after the last one, so probes pile up well within
  // their 30 s limit while the peer holds every answer back.
  auto force = [&] {
    // Waiting for a further report makes sure that the loop has read the event before the test
    // moves the clock.
    const size_t before = tracer_->NextProbes().size();
    ASSERT_TRUE((*emitter)->Emit(Identified(server)).has_value());
    ASSERT_TRUE(Eventually([&] { return tracer_->NextProbes().size() > before; }));
  };
  for (int i = 0; i < 6; ++i) {
    force();
    // Before any probe the forced look is due at once, hence 0 s; the others come 2 s apart, so
    // the sixth starts after 10 s, with no earlier probe timed out.
    AdvanceToProbe(i == 0 ? 0s : 2s);
  }
  ASSERT_EQ(h_.Opened(), 6);
  force();
  clock_.Advance(2s);
  // The pass clears the forced flag though it starts nothing, so the wait goes from 2 s back to 90
  // s, which shows that it ran.
  ASSERT_TRUE(Eventually([&] { return NextDelay() == 90s; })) << "the timer pass ran";
  EXPECT_EQ(h_.Opened(), 6);

  // One outcome frees a slot (a failed stream keeps the status unknown).
  ASSERT_TRUE(h_.replies.TryPush(OpenFails()));
  ASSERT_TRUE(Eventually([&] { return tracer_->Confidences().size() == 1; }));
  force();
  AdvanceToProbe(2s);
  EXPECT_EQ(h_.Opened(), 7);
  // TearDown's Close gives the held probes up instead of waiting for their answers.
}

TEST_F(AmbientAutoNATTest, ANewAddressAtFullConfidenceShortensTheInterval) {
  h_.AddPeer(RandomPeer(), {Addr("/ip4/9.9.9.9/tcp/4001")});
  Start();
  AdvanceToProbe(15s);
  for (int i = 0; i < 4; ++i) {
    if (i > 0) AdvanceToProbe(NextDelay());
    ASSERT_TRUE(h_.replies.TryPush(AnswerWith(pb::Message::OK)));
    ASSERT_TRUE(Eventually([&] { return tracer_->Confidences().size() == size_t(i) + 1; }));
  }
  ASSERT_TRUE(Eventually([&] { return NextDelay() == 15min; }));
  h_.SetAddrs({Addr("/ip4/5.5.5.5/tcp/4001"), Addr("/ip4/6.6.6.6/tcp/4001")});
  auto emitter = h_.EventBus()->Emitter(event::EventType::Of<event::EvtLocalAddressesUpdated>());
  ASSERT_TRUE(emitter.has_value());
  ASSERT_TRUE((*emitter)->Emit(event::EvtLocalAddressesUpdated{}).has_value());
  ASSERT_TRUE(Eventually([&] { return NextDelay() == 90s; })) << NextDelay().count();
}

TEST_F(AmbientAutoNATTest, AForcedReachabilityEmitsOnceAndNeverChanges) {
  struct Case {
    Reachability forced;
    bool service;
  };
  // The service is enabled only when the node is forced public; forced private, it is not served,
  // though the option supplies a dialer.
  for (const Case c : {Case{Reachability::ReachabilityPublic, true},
                       Case{Reachability::ReachabilityPrivate, false}}) {
    SCOPED_TRACE(static_cast<int>(c.forced));
    testing::ScriptedHost h;
    auto sub = h.EventBus()->Subscribe(event::EventType::Of<event::EvtLocalReachabilityChanged>());
    ASSERT_TRUE(sub.has_value());
    h.AddPeer(RandomPeer(), {Addr("/ip4/9.9.9.9/tcp/4001")});
    auto nat = New(
        h, {WithReachability(c.forced), EnableService(std::make_shared<testing::PeersNetwork>()),
            [this](config& cfg) -> base::Result<void> {
              cfg.clock = &clock_;
              return {};
            }});
    ASSERT_TRUE(nat.has_value()) << nat.error();
    EXPECT_EQ(h.Serves(std::string(kProtocol)), c.service);
    // An hour covers the boot delay and many retries, which a probing detector would have used to
    // open streams.
    clock_.Advance(1h);
    EXPECT_EQ((*nat)->Status(), c.forced);
    EXPECT_EQ(h.Opened(), 0);
    auto e = (*sub)->Out().TryPop();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(std::any_cast<event::EvtLocalReachabilityChanged>(*e).Reachability, c.forced);
    EXPECT_FALSE((*sub)->Out().TryPop().has_value());
    EXPECT_TRUE((*nat)->Close().has_value());
    EXPECT_FALSE(h.Serves(std::string(kProtocol)));
  }
}

// A host that knows more addresses than it advertises.
class WiderHost final : public testing::ScriptedHost, public AllAddrsHost {
 public:
  std::vector<multiaddr::Multiaddr> AllAddrs() const override {
    return {Addr("/ip4/5.5.5.5/tcp/4001"), Addr("/ip4/6.6.6.6/udp/4001/quic-v1")};
  }
};

TEST(AutoNATAddressesTest, RequestsCarryTheFullListWhenTheHostHasOne) {
  WiderHost wide;
  testing::ScriptedHost plain;
  struct Case {
    const char* name;
    testing::ScriptedHost& host;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"all addresses", wide, {"/ip4/5.5.5.5/tcp/4001", "/ip4/6.6.6.6/udp/4001/quic-v1"}},
      {"advertised addresses", plain, {"/ip4/7.7.7.7/tcp/4001"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    c.host.SetAddrs({Addr("/ip4/7.7.7.7/tcp/4001")});
    c.host.AddPeer(RandomPeer(), {Addr("/ip4/9.9.9.9/tcp/4001")});
    auto tracer = std::make_shared<testing::RecordingTracer>();
    // No UsingAddresses here: the choice of the default address source is what is tested.
    auto nat = New(c.host, {WithMetricsTracer(tracer), [&](config& cfg) -> base::Result<void> {
                              cfg.clock = &clock;
                              return {};
                            }});
    ASSERT_TRUE(nat.has_value()) << nat.error();
    ASSERT_TRUE(clock.AwaitTimers(2, 10s));
    ASSERT_TRUE(c.host.replies.TryPush(AnswerWith(pb::Message::OK)));
    clock.Advance(15s);
    ASSERT_TRUE(Eventually([&] { return tracer->Received().size() == 1; }));
    // Reads the sent bytes back with the length-delimited reader, as the answering peer would.
    network::testing::BytesStream written(c.host.LastWritten());
    circuitv2::DelimitedReader reader(written, kMaxMsgSize);
    pb::Message req;
    ASSERT_TRUE(reader.ReadMsg(req).has_value());
    std::vector<std::string> got;
    for (const std::string& a : req.dial().peer().addrs()) {
      got.push_back(multiaddr::Multiaddr::FromBytes(base::AsSpan(a)).value().String());
    }
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE((*nat)->Close().has_value());
  }
}

TEST(AutoNATOptionsTest, RefusalsAndSettings) {
  testing::ScriptedHost h;
  struct Case {
    const char* name;
    Option opt;
    const char* error;
  };
  const Case cases[] = {
      {"no address function", UsingAddresses(nullptr), "invalid address function supplied"},
      {"the host's own network", EnableService(h.net), "dialer should not be that of the host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The option's error comes out of New, and no detector is made.
    auto nat = New(h, {c.opt});
    ASSERT_FALSE(nat.has_value());
    EXPECT_EQ(nat.error().Message(), c.error);
  }
  config c;
  ASSERT_TRUE(WithThrottling(10, 2min)(c).has_value());
  ASSERT_TRUE(WithPeerThrottling(5)(c).has_value());
  EXPECT_EQ(c.throttleGlobalMax, 10);
  EXPECT_EQ(c.throttleResetPeriod, 2min);
  // No jitter is passed in; the expected 30 s is a quarter of the 2 min period.
  EXPECT_EQ(c.throttleResetJitter, 30s);
  EXPECT_EQ(c.throttlePeerMax, 5);
}

}  // namespace
}  // namespace p2p::autonat
