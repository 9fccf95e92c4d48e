// The server against a raw requester on loopback QUIC: a server host, a dialer host of its own
// identity, and a requester that answers dial-backs. Private addresses are allowed unless a test
// says otherwise, and the clock is manual (started at the real now, so that stream deadlines
// stay in the future): only the pause tests move it.
#include "p2p-stack/p2p/protocol/autonatv2/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/full_io.h"
#include "base/task.h"
#include "base/testing/eventually.h"
#include "p2p-stack/core/network/forwarding_stream.h"
#include "p2p-stack/core/network/testing/counting_stream_scope.h"
#include "p2p-stack/log/testing/log_capture.h"
#include "p2p-stack/multiaddr/testing/fake_dns_lookup.h"
#include "p2p-stack/multiformats/varint.h"
#include "p2p-stack/p2p/host/blank/blank.h"
#include "p2p-stack/p2p/net/swarm/dial_ranker.h"
#include "p2p-stack/p2p/net/swarm/testing/dial_transport.h"
#include "p2p-stack/p2p/net/swarm/testing/loopback_swarm.h"
#include "p2p-stack/p2p/protocol/autonatv2/proto.h"
#include "p2p-stack/p2p/protocol/autonatv2/testing/fixed_random.h"
#include "p2p-stack/p2p/protocol/autonatv2/testing/requester.h"
#include "p2p-stack/p2p/protocol/circuitv2/delimited.h"

namespace p2p::autonatv2 {
namespace {

using namespace std::chrono_literals;
using multiaddr::Multiaddr;
using swarm::testing::LoopbackSwarm;
using swarm::testing::NewLoopbackSwarm;
using testing::Binary;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using testing::FixedRandom;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordingTracer;
using testing::Requester;

// Drives the server over real streams and compares what each side saw: the answer on the stream,
// the dial-backs received, the event traced and what the limiter and dialer still hold. The
// fixture connects a requester to the server's host; a test then calls Start with its settings,
// and ServeDialBacks if dial-backs are to succeed, before it sends a request. Two clocks are at
// work: the 20 s watchdog runs in real time, while the server's and limiter's timers follow the
// manual clock and fire only when a test advances it. The last test checks the dial-data policy
// alone, without a server.
constexpr base::Duration kWatchdog = 20s;
// A protocol of the tests' own on the server host, whose handler calls handleDialRequest.
constexpr const char* kServeDirectly = "/test/serve-dial-request";

Multiaddr Addr(std::string_view text) { return Multiaddr::Parse(text).value(); }

class AutoNATv2ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = NewLoopbackSwarm();
    // The dialer opens no listener, as it only makes outgoing connections. The ranker without
    // delays keeps its dials from being staggered in real time.
    auto d = NewLoopbackSwarm(/*listen=*/false, {swarm::WithDialRanker(swarm::NoDelayDialRanker),
                                                 swarm::WithUDPBlackHoleSuccessCounter(nullptr),
                                                 swarm::WithIPv6BlackHoleSuccessCounter(nullptr)});
    auto r = NewLoopbackSwarm();
    ASSERT_TRUE(s && d && r);
    server_net_ = std::move(*s);
    dialer_net_ = std::move(*d);
    requester_net_ = std::move(*r);
    // Pairs each swarm with the host member to fill. The lambda copies the raw pointer net, which
    // stays valid because the fixture owns the swarm.
    for (auto [net, h] :
         {std::pair{server_net_.get(), &server_host_}, std::pair{dialer_net_.get(), &dialer_host_},
          std::pair{requester_net_.get(), &requester_host_}}) {
      *h = blank::NewBlankHost(net->swarm, {[net](blank::config& c) { c.eventBus = net->bus; }});
      ASSERT_TRUE(*h);
    }
    // WebSocket addresses, by name too, are dialable for the dialer, though never dialled here.
    ASSERT_TRUE(dialer_net_->swarm->AddTransport(ws_).has_value());
    requester_ = std::make_unique<Requester>(*requester_host_);
    auto connected = requester_host_->Connect(ctx_, server_net_->Info());
    ASSERT_TRUE(connected.has_value()) << connected.error();
  }

  void TearDown() override {
    // srv_ is null when an assertion ended the test before Start. Close waits for no request, so a
    // test has to bring its exchanges to an end itself.
    if (srv_) srv_->Close();
  }

  // Private addresses allowed and no pause: everything here runs on loopback.
  server::Settings Settings() {
    // random_ has a fixed seed, which makes the drawn amounts of dial data repeatable. Tests that
    // need an exact draw replace it.
    return {.dialDataRequestPolicy = {},
            .amplificatonAttackPreventionDialWait = 0s,
            .metricsTracer = tracer_,
            .allowPrivateAddrs = true,
            .resolver = nullptr,
            .random = &random_};
  }

  void Start(server::Settings settings, rateLimiter::Budgets budgets = {}) {
    auto limiter = std::make_unique<rateLimiter>(clock_, budgets);
    // The pointer is taken before the limiter is moved into the server, and is good for as long as
    // srv_ holds that server. Limiter and server share clock_, so advancing it moves the budgets
    // and the deadlines together.
    limiter_ = limiter.get();
    srv_ = server::New(server_host_, dialer_host_, std::move(limiter), clock_, std::move(settings));
    srv_->Start();
  }

  peer::ID ServerID() const { return server_net_->id; }
  peer::ID RequesterID() const { return requester_net_->id; }
  Multiaddr RequesterAddr() const { return requester_net_->swarm->ListenAddresses().at(0); }
  // The requester's QUIC port on another loopback IP: not the one it connects from.
  Multiaddr OtherIPAddr() const {
    std::string text = RequesterAddr().String();
    return Addr(text.replace(0, std::string("/ip4/127.0.0.1").size(), "/ip4/127.0.0.2"));
  }

  EventDialRequestCompleted NextEvent() {
    // Waits, because the answer can reach the requester before the event is reported. Without an
    // event the test is marked failed and gets a default one, so that the caller's checks can
    // still run.
    auto e = tracer_->events.Pop(ctx_);
    EXPECT_TRUE(e.has_value()) << "no event";
    return e.value_or(EventDialRequestCompleted{});
  }

  // After every request: no request in progress, and nothing of the requester in the dialer.
  void ExpectNothingHeld() {
    // Read without waiting, so the request must have been given back to the limiter by the time
    // its event is seen. Callers therefore take the event first.
    EXPECT_EQ(limiter_->Holding().peers_in_progress, 0u);
    // A closed connection may take a moment to leave the swarm's list, hence the polling. The
    // peerstore is checked after it, at once.
    EXPECT_TRUE(base::testing::Eventually(
        [&] { return dialer_host_->Network()->ConnsToPeer(RequesterID()).empty(); }, kWatchdog));
    const auto peers = dialer_host_->Peerstore();
    EXPECT_TRUE(peers->Addrs(RequesterID()).empty());
    // The address check alone would miss a requester that is still known by some other record,
    // such as a key.
    EXPECT_THAT(peers->Peers(), Not(Contains(RequesterID())));
  }

  // Serves kServeDirectly streams with handleDialRequest, after `wrap` (when given) changed the
  // stream, and tells handled_ once the handler has returned.
  void ServeDirectly(
      std::function<std::shared_ptr<network::Stream>(std::shared_ptr<network::Stream>)> wrap =
          nullptr) {
    // Setting the handler again replaces the one before, which lets a test use a different wrap
    // for each case. The handler reads srv_ when a stream arrives, so Start must have been called
    // by then.
    server_host_->SetStreamHandler(kServeDirectly,
                                   [this, wrap](std::shared_ptr<network::Stream> s) {
                                     srv_->handleDialRequest(wrap ? wrap(s) : s);
                                     // Reached only if handleDialRequest returns normally. An
                                     // exception that escaped it would skip the push, and the test
                                     // waiting on handled_ would fail.
                                     std::ignore = handled_.TryPush(true);
                                   });
  }

  // Runs a whole exchange on a task of its own, for tests that move the clock meanwhile.
  struct Background {
    // Written by the task without a lock: read it only after done has fired or the task has ended.
    Requester::Outcome out;
    base::Event done;
    std::unique_ptr<base::Task> task;
  };
  void ExchangeInBackground(Background& bg, const std::vector<Multiaddr>& addrs) {
    // addrs is copied into the task but bg is held by reference, so bg must stay in place until
    // the task has ended.
    bg.task = std::make_unique<base::Task>([this, &bg, addrs](const base::Context&) {
      bg.out = requester_->Exchange(ctx_, ServerID(), addrs, 7);
      // Fired after the outcome is stored, so whoever sees it fired may read out.
      bg.done.Fire();
    });
  }
  // Waits until the server has armed `n` timers (or the exchange ended without them).
  bool AwaitArmed(size_t n, Background& bg) {
    // The count covers whatever is pending on clock_. A test waits for two because the request
    // deadline is armed first: moving the clock after one timer could skip past the start of the
    // pause or dial timeout it wants to measure. Stopping at done as well spares a failed exchange
    // the full 20 s, which is why the pause tests then check that done has not fired.
    return base::testing::Eventually(
        [&] { return clock_.PendingTimers() >= n || bg.done.IsFired(); }, kWatchdog);
  }

  // Keeps the cancel function alive beside its context. It has to come before ctx_, which is
  // initialised from it.
  std::pair<base::Context, base::CancelFunc> timeout_ =
      base::WithTimeout(base::Background(), kWatchdog);
  base::Context ctx_ = timeout_.first;
  // Declared before srv_, and so destroyed after it: the server and its limiter keep a reference
  // to this clock. The same holds for random_.
  base::ManualClock clock_{base::RealClock().Now()};
  base::SeededRandom random_{7};
  std::shared_ptr<RecordingTracer> tracer_ = std::make_shared<RecordingTracer>();
  std::shared_ptr<swarm::testing::DialTransport> ws_ =
      std::make_shared<swarm::testing::DialTransport>(clock_, std::vector<int>{multiaddr::kWs});
  // The swarms come before the hosts built on them, so that the hosts are destroyed first.
  std::unique_ptr<LoopbackSwarm> server_net_, dialer_net_, requester_net_;
  std::shared_ptr<blank::BlankHost> server_host_, dialer_host_, requester_host_;
  std::unique_ptr<Requester> requester_;
  rateLimiter* limiter_ = nullptr;  // owned by srv_
  base::Chan<bool> handled_{8};
  // Declared last, so that the fixture lets go of the server before the hosts, the generator and
  // the clock it uses.
  std::shared_ptr<server> srv_;
};

// The response a message holds, or an empty one (failing the test) when it holds none.
pb::DialResponse ResponseOf(const base::Result<pb::Message>& m) {
  // r points into the caller's message, so the response is returned as a copy. A failed read and a
  // message of another kind both end up as null here, and the failure text tells them apart.
  const pb::DialResponse* r = m ? GetDialResponse(&*m) : nullptr;
  EXPECT_NE(r, nullptr) << (m ? Text(*m) : m.error().Message());
  return r != nullptr ? *r : pb::DialResponse();
}

TEST_F(AutoNATv2ServerTest, DialsBackFromItsOwnIdentityAndForgetsTheRequester) {
  Start(Settings());
  requester_->ServeDialBacks();
  // The first nonce has eight different bytes, so a cut to 32 bits or a changed byte order would
  // show. The second round proves that the first left nothing behind that would keep the server
  // from dialling again.
  for (const uint64_t nonce : {0x1122334455667788ull, 42ull}) {
    SCOPED_TRACE(nonce);
    auto out = requester_->Exchange(ctx_, ServerID(), {RequesterAddr()}, nonce);
    EXPECT_FALSE(out.dataRequest) << "dialled at the IP it connects from";
    const pb::DialResponse resp = ResponseOf(out.response);
    EXPECT_EQ(resp.status(), pb::DialResponse::OK);
    EXPECT_EQ(resp.addridx(), 0u);
    EXPECT_EQ(resp.dialstatus(), pb::OK);
    // The dial-back is answered before the server reads the answer and responds.
    auto seen = requester_->dialBacks.TryPop();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->nonce, nonce);
    EXPECT_EQ(seen->from, dialer_host_->ID());
    // The requester already has a connection to the server's host. A dial-back from that identity
    // could have used it and would prove nothing about the address.
    EXPECT_NE(seen->from, server_host_->ID());
    const EventDialRequestCompleted e = NextEvent();
    EXPECT_FALSE(e.Error.has_value());
    EXPECT_EQ(e.ResponseStatus, pb::DialResponse::OK);
    EXPECT_EQ(e.DialStatus, pb::OK);
    EXPECT_FALSE(e.DialDataRequired);
    EXPECT_EQ(e.DialedAddr, RequesterAddr());
    ExpectNothingHeld();
  }
}

TEST_F(AutoNATv2ServerTest, OnlyTheFirstFiftyAddressesAreExamined) {
  Start(Settings());
  requester_->ServeDialBacks();
  // Undecodable, no transport in the dialer, no QUIC: none of them can be dialled.
  const std::string unusable[] = {std::string("\xff\xff\xff", 3),
                                  base::AsString(Addr("/ip4/127.0.0.1/tcp/4001").Bytes()),
                                  base::AsString(Addr("/ip4/127.0.0.1/udp/4001").Bytes())};
  struct Case {
    int unusable;
    pb::DialResponse::ResponseStatus status;
  };
  // With 49 unusable entries the good one has index 49 and is the fiftieth, the last to be
  // examined. With 50 it has index 50 and is not looked at, though it could be dialled.
  for (const Case c :
       {Case{49, pb::DialResponse::OK}, Case{50, pb::DialResponse::E_DIAL_REFUSED}}) {
    SCOPED_TRACE(c.unusable);
    std::vector<std::string> addrs;
    for (int i = 0; i < c.unusable; ++i) addrs.push_back(unusable[i % 3]);
    addrs.push_back(base::AsString(RequesterAddr().Bytes()));
    // The entries go out as raw bytes, because one kind of them does not decode and so could not
    // be held as a Multiaddr.
    auto s = requester_->Request(ctx_, ServerID(), addrs, 9);
    ASSERT_TRUE(s.has_value()) << s.error();
    const pb::DialResponse resp = ResponseOf(Requester::Read(**s));
    EXPECT_EQ(resp.status(), c.status);
    const EventDialRequestCompleted e = NextEvent();
    EXPECT_EQ(e.ResponseStatus, c.status);
    if (c.status == pb::DialResponse::OK) {
      // The index counts the entries passed over as well: it is the position in the list as sent,
      // which the requester needs to tell which address was tried.
      EXPECT_EQ(resp.addridx(), 49u);
      EXPECT_EQ(e.DialStatus, pb::OK);
      EXPECT_TRUE(requester_->dialBacks.TryPop().has_value());
    } else {
      EXPECT_EQ(resp.addridx(), 0u);
      EXPECT_EQ(resp.dialstatus(), pb::UNUSED);
      EXPECT_FALSE(e.DialedAddr.has_value());
      // A refusal is an ordinary answer, so it is told by the status and not as an error.
      EXPECT_FALSE(e.Error.has_value());
      EXPECT_FALSE(requester_->dialBacks.TryPop().has_value());
    }
    std::ignore = (*s)->Close();
  }
  ExpectNothingHeld();
}

TEST_F(AutoNATv2ServerTest, DialDataIsAskedForUnlessTheAddressIsTheObservedIP) {
  Start(Settings());
  requester_->ServeDialBacks();
  struct Case {
    std::string name;
    Multiaddr addr;
    bool data;
  };
  // Private addresses are allowed here, so the name is chosen without being resolved, and the
  // dialer's WebSocket transport accepts it. It needs dial data because a name has no IP to
  // compare with the observed one.
  const Case cases[] = {
      {"the observed IP", RequesterAddr(), false},
      {"another IP", OtherIPAddr(), true},
      {"a DNS name", Addr("/dns4/localhost/tcp/443/ws"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = requester_->Request(ctx_, ServerID(), Binary({c.addr}), 3);
    ASSERT_TRUE(s.has_value()) << s.error();
    auto first = Requester::Read(**s);
    ASSERT_TRUE(first.has_value()) << first.error();
    const pb::DialDataRequest* ask = GetDialDataRequest(&*first);
    EXPECT_EQ(ask != nullptr, c.data) << Text(*first);
    if (ask != nullptr) {
      EXPECT_EQ(ask->addridx(), 0u);
      // The amount is 30,000 plus a draw taken modulo 70,000, so it runs from 30,000 to 99,999.
      EXPECT_GE(ask->numbytes(), 30'000u);
      EXPECT_LE(ask->numbytes(), 99'999u);
      // A requester that will not pay: the request ends there.
      std::ignore = (*s)->Reset();
    } else {
      EXPECT_EQ(ResponseOf(first).dialstatus(), pb::OK);
      std::ignore = (*s)->Close();
    }
    const EventDialRequestCompleted e = NextEvent();
    EXPECT_EQ(e.DialDataRequired, c.data);
    EXPECT_EQ(e.DialedAddr, c.addr);
    // True only if there is an error and it is the refusal, which must be the case exactly when
    // data was asked for. A requester that resets its stream counts as one that refused to pay.
    EXPECT_EQ(e.Error.has_value() && e.Error->Is(errDialDataRefused), c.data);
    EXPECT_EQ(e.DialStatus, c.data ? pb::UNUSED : pb::OK);
  }
  ExpectNothingHeld();
}

TEST_F(AutoNATv2ServerTest, DialDataInTinyFramesEndsTheRequestWithoutADial) {
  server::Settings settings = Settings();
  // Asks for data even for the observed IP, so that the address can really be dialled once the
  // data has been paid.
  settings.dialDataRequestPolicy = [](const Multiaddr&, const Multiaddr&) { return true; };
  Start(std::move(settings));
  requester_->ServeDialBacks();
  struct Case {
    size_t chunk;
    bool dialled;
  };
  // A 100-byte chunk travels in a 104-byte frame and counts 100; one byte less is refused.
  for (const Case c : {Case{99, false}, Case{100, true}}) {
    SCOPED_TRACE(c.chunk);
    auto s = requester_->Request(ctx_, ServerID(), Binary({RequesterAddr()}), 5);
    ASSERT_TRUE(s.has_value()) << s.error();
    auto first = Requester::Read(**s);
    ASSERT_TRUE(first.has_value() && first->has_dialdatarequest());
    // Writes may fail once the server has given up; the read after them tells.
    std::ignore = Requester::SendDialData(**s, first->dialdatarequest().numbytes(), c.chunk);
    auto last = Requester::Read(**s);
    // Taken before looking for a dial-back: by now the request is over, so a dial that should not
    // have happened would already have left its trace.
    const EventDialRequestCompleted e = NextEvent();
    EXPECT_TRUE(e.DialDataRequired);
    EXPECT_EQ(e.DialedAddr, RequesterAddr());
    EXPECT_EQ(requester_->dialBacks.TryPop().has_value(), c.dialled);
    if (c.dialled) {
      EXPECT_EQ(ResponseOf(last).dialstatus(), pb::OK);
      EXPECT_FALSE(e.Error.has_value());
    } else {
      // No answer is sent here: bad dial data ends the stream, unlike a request over the budget,
      // which gets a rejection.
      EXPECT_FALSE(last.has_value()) << "the stream is reset";
      EXPECT_TRUE(e.Error && e.Error->Is(errDialDataRefused));
      EXPECT_EQ(e.DialStatus, pb::UNUSED);
    }
    std::ignore = (*s)->Close();
  }
  ExpectNothingHeld();
}

TEST_F(AutoNATv2ServerTest, RequestsOverTheBudgetsAreStillAnswered) {
  // The first case uses up one of the peer's two requests although it is rejected for lack of a
  // dial-data grant, the second case takes the other, and the third is over. The manual clock
  // stands still, so no request ages out of the minute in between. The requests run one after
  // another, which keeps them clear of the limit on concurrent ones.
  Start(Settings(),
        {.PerPeerRPM = 2, .RPM = 60, .DialDataRPM = 0, .MaxConcurrentRequestsPerPeer = 2});
  requester_->ServeDialBacks();
  struct Case {
    const char* name;
    Multiaddr addr;
    pb::DialResponse::ResponseStatus status;
    bool data;
  };
  // In this order: no dial-data grant at all, then the peer's second and third requests.
  const Case cases[] = {
      {"needs dial data", OtherIPAddr(), pb::DialResponse::E_REQUEST_REJECTED, true},
      {"within the peer's budget", RequesterAddr(), pb::DialResponse::OK, false},
      {"over the peer's budget", RequesterAddr(), pb::DialResponse::E_REQUEST_REJECTED, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = requester_->Exchange(ctx_, ServerID(), {c.addr}, 11);
    // A request that will be rejected must not first cost the requester its dial data.
    EXPECT_FALSE(out.dataRequest);
    EXPECT_EQ(ResponseOf(out.response).status(), c.status);
    const EventDialRequestCompleted e = NextEvent();
    EXPECT_EQ(e.ResponseStatus, c.status);
    // The event still says that data was needed, even though the rejection came before it was
    // asked for.
    EXPECT_EQ(e.DialDataRequired, c.data);
    EXPECT_FALSE(e.Error.has_value());
  }
  ExpectNothingHeld();
}

TEST_F(AutoNATv2ServerTest, AFailedDialBackStreamIsReportedAsDialBackError) {
  Start(Settings());  // the requester serves no dial-back protocol
  auto out = requester_->Exchange(ctx_, ServerID(), {RequesterAddr()}, 13);
  const pb::DialResponse resp = ResponseOf(out.response);
  // The status speaks for the request, which was served. That the connection was made and the
  // stream on it failed is told by the dial status alone.
  EXPECT_EQ(resp.status(), pb::DialResponse::OK);
  EXPECT_EQ(resp.dialstatus(), pb::E_DIAL_BACK_ERROR);
  EXPECT_EQ(NextEvent().DialStatus, pb::E_DIAL_BACK_ERROR);
  ExpectNothingHeld();
}

TEST_F(AutoNATv2ServerTest, AnUnreachableAddressIsReportedAsDialErrorAfterTheDialTimeout) {
  Start(Settings());
  Background bg;
  // Nothing listens on port 1: the dial waits for the dial-back's 10 s.
  ExchangeInBackground(bg, {Addr("/ip4/127.0.0.1/udp/1/quic-v1")});
  ASSERT_TRUE(AwaitArmed(2, bg));  // the request deadline and the dial timeout
  // Reaches the 10 s dial timeout but not the 15 s request deadline, so the server can still send
  // its answer.
  clock_.Advance(10s);
  ASSERT_TRUE(bg.task->WaitFor(kWatchdog));
  const pb::DialResponse resp = ResponseOf(bg.out.response);
  EXPECT_EQ(resp.status(), pb::DialResponse::OK);
  EXPECT_EQ(resp.dialstatus(), pb::E_DIAL_ERROR);
  EXPECT_EQ(NextEvent().DialStatus, pb::E_DIAL_ERROR);
  ExpectNothingHeld();
}

// The requester's own address, with dial data asked for all the same, so that the dial after the
// pause succeeds; every draw of `random` is the same value.
server::Settings PausingSettings(server::Settings settings, base::Duration wait,
                                 base::Random& random) {
  settings.dialDataRequestPolicy = [](const Multiaddr&, const Multiaddr&) { return true; };
  settings.amplificatonAttackPreventionDialWait = wait;
  // The server draws through this very object, so it has to live until the last request has used
  // it.
  settings.random = &random;
  return settings;
}

TEST_F(AutoNATv2ServerTest, ThePauseAfterDialDataLastsAtMostTheDialWait) {
  // 3e9 mod (3 s + 1 ns): the longest pause there is (and 40,000 bytes of dial data).
  FixedRandom longest(3'000'000'000);
  // The pause is drawn modulo 3,000,000,001 ns, so that the full 3 s can come up. A draw of
  // 3,000,000,000 is left as it is by that modulus.
  Start(PausingSettings(Settings(), 3s, longest));
  requester_->ServeDialBacks();
  Background bg;
  ExchangeInBackground(bg, {RequesterAddr()});
  ASSERT_TRUE(AwaitArmed(2, bg));  // the request deadline and the pause
  ASSERT_FALSE(bg.done.IsFired());
  clock_.Advance(3s - 1ns);
  // Both the deadline and the pause are still armed one nanosecond before the end, which shows
  // that the pause has not been cut short.
  EXPECT_EQ(clock_.PendingTimers(), 2u) << "still pausing";
  EXPECT_EQ(requester_->dialBacks.Size(), 0u);
  clock_.Advance(1ns);
  ASSERT_TRUE(bg.task->WaitFor(kWatchdog));
  ASSERT_TRUE(bg.out.dataRequest.has_value());
  // 70,000 goes 42,857 times into 3,000,000,000 and leaves 10,000, so 40,000 bytes are asked for.
  // The same fixed draw serves both the amount and the pause.
  EXPECT_EQ(bg.out.dataRequest->numbytes(), 30'000u + 3'000'000'000u % 70'000u);
  EXPECT_EQ(ResponseOf(bg.out.response).dialstatus(), pb::OK);
  EXPECT_TRUE(requester_->dialBacks.TryPop().has_value());
  const EventDialRequestCompleted e = NextEvent();
  EXPECT_TRUE(e.DialDataRequired);
  EXPECT_EQ(e.DialStatus, pb::OK);
  ExpectNothingHeld();
}

TEST_F(AutoNATv2ServerTest, ThePauseEndsWithoutADialAtTheRequestDeadline) {
  // A 59 s pause under a 60 s wait: the 15 s request deadline comes first.
  FixedRandom long_pause(59'000'000'000);
  Start(PausingSettings(Settings(), 60s, long_pause));
  requester_->ServeDialBacks();
  // Made before the exchange starts, so that the line logged by the server's task is captured.
  log::testing::LogCapture logs;
  Background bg;
  ExchangeInBackground(bg, {RequesterAddr()});
  ASSERT_TRUE(AwaitArmed(2, bg));
  ASSERT_FALSE(bg.done.IsFired());
  // Fires the request deadline with 44 s of the pause left, so the wait has to end on the deadline
  // and not on its own timer.
  clock_.Advance(15s);
  ASSERT_TRUE(bg.task->WaitFor(kWatchdog));
  EXPECT_FALSE(bg.out.response.has_value()) << "the stream is reset";
  const EventDialRequestCompleted e = NextEvent();
  EXPECT_TRUE(e.Error && e.Error->Is(base::kDeadlineExceeded));
  // What was settled before the pause is still reported, although the request ends in an error.
  EXPECT_TRUE(e.DialDataRequired);
  EXPECT_EQ(e.DialedAddr, RequesterAddr());
  EXPECT_EQ(e.DialStatus, pb::UNUSED);
  EXPECT_FALSE(requester_->dialBacks.TryPop().has_value());
  EXPECT_TRUE(logs.Contains("rejecting request without dialing: " + RequesterID().String() + " " +
                            base::kDeadlineExceeded.Message() + " "));
  ExpectNothingHeld();
}

TEST_F(AutoNATv2ServerTest, AFaultIsCaughtAndTheStreamResetWithoutAnEvent) {
  std::atomic<bool> broken = true;
  server::Settings settings = Settings();
  settings.dialDataRequestPolicy = [&](const Multiaddr&, const Multiaddr&) {
    // exchange hands back the old value and stores false in one step, so the first call throws and
    // later ones do not. The flag is atomic because requests may call the policy from different
    // tasks.
    if (broken.exchange(false)) throw std::runtime_error("policy broke");
    return false;
  };
  Start(std::move(settings));
  requester_->ServeDialBacks();
  // A request that ends in a fault reports no event, so the test needs handled_ to learn that the
  // handler has returned.
  ServeDirectly();
  auto s = requester_host_->NewStream(ctx_, ServerID(), {kServeDirectly});
  ASSERT_TRUE(s.has_value()) << s.error();
  pb::Message req;
  req.mutable_dialrequest()->add_addrs(base::AsString(RequesterAddr().Bytes()));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(circuitv2::DelimitedWriter(**s).WriteMsg(req).has_value());
  auto read = Requester::Read(**s);
  const bool served = handled_.Pop(ctx_).has_value();
  // Collected after the handler has returned, so the message has been written by then, and before
  // the next assertions, so that a failure there does not leave stderr captured.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(served);
  ASSERT_FALSE(read.has_value());
  // End of file would mean that the server closed the stream in good order, which a requester
  // could take for a finished exchange.
  EXPECT_FALSE(read.error().Is(base::kEOF)) << "reset, not closed: " << read.error();
  EXPECT_THAT(err, HasSubstr("caught panic: policy broke\n"));
  EXPECT_FALSE(requester_->dialBacks.TryPop().has_value());
  EXPECT_EQ(limiter_->Holding().peers_in_progress, 0u) << "the request still completed";

  // The next request is served, and its event is the only one.
  auto out = requester_->Exchange(ctx_, ServerID(), {RequesterAddr()}, 17);
  EXPECT_EQ(ResponseOf(out.response).dialstatus(), pb::OK);
  EXPECT_EQ(NextEvent().DialStatus, pb::OK);
  // Events queue up, so one from the faulty request would have been taken by NextEvent above and
  // would have left the second request's event here.
  EXPECT_FALSE(tracer_->events.TryPop().has_value());
}

TEST_F(AutoNATv2ServerTest, DialBacksToOnePeerTakeTurns) {
  Start(Settings());
  base::Event release;
  // Set before dial-backs are served, so that A's cannot be answered ahead of the hold.
  requester_->HoldDialBacks(release);
  requester_->ServeDialBacks();
  log::testing::LogCapture logs;
  Background a, b;
  ExchangeInBackground(a, {RequesterAddr()});
  // A's dial-back has its connection and waits for its answer.
  ASSERT_TRUE(requester_->dialBacks.Pop(ctx_).has_value());
  // B asks for an address nobody listens on; A's connection must not answer for it.
  ExchangeInBackground(b, {OtherIPAddr()});
  // A must not be released until B is known to be waiting. Otherwise A could finish first, and the
  // test would pass without the two ever having met.
  ASSERT_TRUE(base::testing::Eventually(
      [&] { return logs.Contains("waits for the one in progress"); }, kWatchdog));
  release.Fire();
  ASSERT_TRUE(a.task->WaitFor(kWatchdog));
  EXPECT_EQ(ResponseOf(a.out.response).dialstatus(), pb::OK);
  // B dials once A is done, and its dial runs into the 10 s.
  ASSERT_TRUE(AwaitArmed(2, b));
  // The clock has not moved since B began, so 10 s ends its dial and leaves 5 s of its request
  // deadline for the answer.
  clock_.Advance(10s);
  ASSERT_TRUE(b.task->WaitFor(kWatchdog));
  EXPECT_EQ(ResponseOf(b.out.response).dialstatus(), pb::E_DIAL_ERROR);
  EXPECT_FALSE(requester_->dialBacks.TryPop().has_value()) << "one dial-back, A's";
  ExpectNothingHeld();
}

// The stream with a scope of the test's.
class ScopedStream final : public network::ForwardingStream {
 public:
  ScopedStream(std::shared_ptr<network::Stream> s,
               std::shared_ptr<network::testing::CountingStreamScope> scope)
      : ForwardingStream(std::move(s)), scope_(std::move(scope)) {}
  // Replaces the scope alone; other calls go to the real stream. The server's reservations are
  // thereby counted, or refused, by the test.
  std::shared_ptr<network::StreamScope> Scope() const override { return scope_; }

 private:
  const std::shared_ptr<network::testing::CountingStreamScope> scope_;
};

TEST_F(AutoNATv2ServerTest, EachRequestHoldsOneReservationInTheServiceWhileServed) {
  Start(Settings());
  requester_->ServeDialBacks();
  struct Case {
    const char* name;
    bool refuse_service;
    bool refuse_memory;
    const char* error;  // none: served
    const char* log;
  };
  const Case cases[] = {
      {"served", false, false, nullptr, "completed dial-request from "},
      {"attach refused", true, false, "failed to attach stream to autonat-v2",
       "failed to attach stream to libp2p.autonatv2 service: service refused"},
      {"memory refused", false, true, "resource limit exceeded",
       "failed to reserve memory for stream /libp2p/autonat/2/dial-request: memory refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scope for each case, so that its counts and its peak start from nothing.
    auto scope = std::make_shared<network::testing::CountingStreamScope>();
    scope->refuse_service = c.refuse_service;
    scope->refuse_memory = c.refuse_memory;
    ServeDirectly([scope](std::shared_ptr<network::Stream> s) {
      return std::make_shared<ScopedStream>(std::move(s), scope);
    });
    log::testing::LogCapture logs;
    // A refusal resets the stream at once, perhaps before the negotiation has come back.
    base::Result<pb::Message> read = std::unexpected(base::Error("not opened"));
    auto s = requester_host_->NewStream(ctx_, ServerID(), {kServeDirectly});
    if (s) {
      pb::Message req;
      req.mutable_dialrequest()->add_addrs(base::AsString(RequesterAddr().Bytes()));
      // The result is ignored because a refused stream may already be reset. The read after it
      // decides the case.
      std::ignore = circuitv2::DelimitedWriter(**s).WriteMsg(req);
      read = Requester::Read(**s);
    }
    // Opening may fail only where a refusal is expected. The error is printed only when s holds
    // one.
    ASSERT_TRUE(s || c.error != nullptr) << s.error();
    ASSERT_TRUE(handled_.Pop(ctx_).has_value());
    const EventDialRequestCompleted e = NextEvent();
    EXPECT_TRUE(logs.Contains(c.log));
    // Checked after the handler has returned, so the reservation must be released on every way out
    // that these cases take.
    EXPECT_EQ(scope->reserved.load(), 0) << "given back";
    if (c.error == nullptr) {
      EXPECT_EQ(ResponseOf(read).dialstatus(), pb::OK);
      EXPECT_EQ(scope->Service(), "libp2p.autonatv2");
      // The peak is one reservation of 8192 bytes, the largest message accepted. A second one held
      // at the same time would have raised it to 16384.
      EXPECT_EQ(scope->peak.load(), 8192);
      EXPECT_EQ(scope->last_priority.load(), 255);
      EXPECT_FALSE(e.Error.has_value());
      continue;
    }
    EXPECT_FALSE(read.has_value()) << "the stream is reset";
    ASSERT_TRUE(e.Error.has_value());
    EXPECT_EQ(e.Error->Message(), c.error);
    EXPECT_EQ(e.Error->Is(errResourceLimitExceeded), c.refuse_memory);
    EXPECT_EQ(e.ResponseStatus, pb::DialResponse::E_INTERNAL_ERROR);
    // The one request counted is that of the first case: the clock stands still, so it has not
    // aged out, and the two refused ones added nothing.
    EXPECT_EQ(limiter_->Holding().reqs, 1u) << "refused before the limiter was asked";
  }
}

TEST_F(AutoNATv2ServerTest, ARequestThatIsNoDialRequestIsABadRequest) {
  Start(Settings());
  struct Case {
    const char* name;
    base::Bytes frames;
    const char* error;
    const char* log;
  };
  pb::Message data;
  data.mutable_dialdataresponse()->set_data("x");
  const std::string body = data.SerializeAsString();
  base::Bytes wrong_kind;
  // The frame is built by hand, as a varint length followed by the body, so that the message
  // decodes well and is wrong in its kind alone.
  multiformats::AppendUvarint(wrong_kind, body.size());
  wrong_kind.insert(wrong_kind.end(), body.begin(), body.end());
  base::Bytes too_long;
  // Only the length prefix is sent. The reader has to give up on the announced size without
  // waiting for a body that does not come.
  multiformats::AppendUvarint(too_long, kMaxMsgSize + 1);
  const Case cases[] = {
      {"another kind of message", wrong_kind, "bad request",
       ": autonatv2.pb.DialDataResponse expected: DialRequest"},
      {"an empty message", {0}, "bad request", ": <nil> expected: DialRequest"},
      {"a frame above 8192 bytes", too_long, "read failed: message too large",
       "failed to read request from "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::testing::LogCapture logs;
    auto s = requester_host_->NewStream(ctx_, ServerID(), {std::string(kDialProtocol)});
    ASSERT_TRUE(s.has_value()) << s.error();
    // Written as raw bytes, because the frames are wrong on purpose and must reach the server
    // unchanged.
    ASSERT_TRUE(base::WriteFull(**s, c.frames).has_value());
    EXPECT_FALSE(Requester::Read(**s).has_value()) << "the stream is reset";
    const EventDialRequestCompleted e = NextEvent();
    ASSERT_TRUE(e.Error.has_value());
    EXPECT_EQ(e.Error->Message(), c.error);
    // The frame that is too long counts as a failed read, not as a bad request, so the metrics can
    // tell the two apart.
    EXPECT_EQ(e.Error->Is(errBadRequest), std::string(c.error) == "bad request");
    EXPECT_TRUE(logs.Contains(c.log));
  }
  EXPECT_EQ(limiter_->Holding().peers_in_progress, 0u);
}

TEST_F(AutoNATv2ServerTest, ANameIsDialledOnlyAtItsPublicAddressesUnlessPrivateOnesAreAllowed) {
  auto lookup = std::make_shared<multiaddr::testing::FakeLookup>();
  lookup->ips["lan.example"] = {{127, 0, 0, 1}};
  // One private and one public address: the name may be chosen for the sake of the public one, but
  // the private one must not be dialled along with it.
  lookup->ips["mixed.example"] = {{192, 168, 1, 1}, {20, 1, 2, 3}};
  auto resolver = std::make_shared<multiaddr::Resolver>(lookup);
  struct Case {
    const char* addr;
    bool allowPrivate;
    std::vector<std::string> dialled;  // none: not chosen
  };
  // The same private name is turned down in the first case and kept in the second, where private
  // addresses are allowed and the name itself is handed to the dialer unresolved.
  const Case cases[] = {
      {"/dns4/lan.example/tcp/443/ws", false, {}},
      {"/dns4/lan.example/tcp/443/ws", true, {"/dns4/lan.example/tcp/443/ws"}},
      {"/dns4/mixed.example/tcp/443/ws", false, {"/ip4/20.1.2.3/tcp/443/ws"}},
      {"/dns4/unknown.example/tcp/443/ws", false, {}},
      {"/dns4/localhost/tcp/443/ws", false, {}},
      // No transport of the dialer takes a QUIC address by name.
      {"/dns4/mixed.example/udp/4001/quic-v1", false, {}},
      {"/ip4/127.0.0.1/udp/4001/quic-v1", false, {}},
      {"/ip4/20.1.2.3/udp/4001/quic-v1", false, {"/ip4/20.1.2.3/udp/4001/quic-v1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.addr) + (c.allowPrivate ? " private allowed" : ""));
    server::Settings settings = Settings();
    settings.allowPrivateAddrs = c.allowPrivate;
    settings.resolver = resolver;
    // Never started nor closed: it only chooses, with the fixture's dialer.
    auto chooser = server::New(server_host_, dialer_host_, std::make_unique<rateLimiter>(clock_),
                               clock_, std::move(settings));
    pb::DialRequest req;
    req.add_addrs(base::AsString(Addr(c.addr).Bytes()));
    const std::optional<dialTarget> got = chooser->chooseDialAddr(ctx_, RequesterID(), req);
    // A name left without a public address is not chosen at all, rather than chosen with an empty
    // list to dial.
    ASSERT_EQ(got.has_value(), !c.dialled.empty());
    if (!got) continue;
    // The name is kept beside the addresses to dial, so that the outcome is reported for the entry
    // the requester sent.
    EXPECT_EQ(got->addr, Addr(c.addr)) << "reported as requested";
    std::vector<std::string> dialled;
    for (const Multiaddr& a : got->dialAddrs) dialled.push_back(a.String());
    EXPECT_THAT(dialled, ElementsAreArray(c.dialled));
  }

  // Through a whole request: refused, and nothing dialled.
  server::Settings settings = Settings();
  settings.allowPrivateAddrs = false;
  settings.resolver = resolver;
  Start(std::move(settings));
  requester_->ServeDialBacks();
  auto out = requester_->Exchange(ctx_, ServerID(), {Addr("/dns4/lan.example/tcp/443/ws")}, 19);
  // The refusal comes while choosing the address, ahead of the dial-data step. The requester is
  // not made to pay for a name that will not be dialled.
  EXPECT_EQ(ResponseOf(out.response).status(), pb::DialResponse::E_DIAL_REFUSED);
  EXPECT_FALSE(requester_->dialBacks.TryPop().has_value());
}

TEST(AutoNATv2DialPolicyTest, DialDataUnlessBothAddressesBeginWithTheSameIP) {
  struct Case {
    const char* observed;
    const char* dial;
    bool required;
  };
  // Ports and transports differ in the matching pairs, because only the IP counts. The mapped form
  // is tried on both sides, and a zone in front of an IPv6 address does not hide its IP. A name
  // requires data on either side, even as the observed address.
  const Case cases[] = {
      {"/ip4/1.2.3.4/udp/1/quic-v1", "/ip4/1.2.3.4/tcp/2", false},
      {"/ip4/1.2.3.4/udp/1/quic-v1", "/ip6/::ffff:1.2.3.4/tcp/2", false},
      {"/ip6/::ffff:1.2.3.4/udp/1/quic-v1", "/ip4/1.2.3.4/udp/3/quic-v1", false},
      {"/ip6/2001::1/udp/1/quic-v1", "/ip6zone/eth0/ip6/2001::1/udp/1/quic-v1", false},
      {"/ip4/1.2.3.4/udp/1/quic-v1", "/ip4/1.2.3.5/udp/1/quic-v1", true},
      {"/ip4/1.2.3.4/udp/1/quic-v1", "/dns4/example.com/udp/1/quic-v1", true},
      {"/ip4/1.2.3.4/udp/1/quic-v1", "/ip6/2001::1/udp/1/quic-v1", true},
      {"/dns4/example.com/udp/1/quic-v1", "/ip4/1.2.3.4/udp/1/quic-v1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.observed) + " -> " + c.dial);
    EXPECT_EQ(amplificationAttackPrevention(Addr(c.observed), Addr(c.dial)), c.required);
  }
}

}  // namespace
}  // namespace p2p::autonatv2
