/*
 * Runs agents over real loopback sockets but on a manual clock, so that timeouts of many seconds
 * are tested to the tenth of a second without waiting. The far side is either a lite agent or a
 * peer scripted by hand, which decides which requests are answered and with what. Datagrams still
 * arrive in real time on the agent's reading thread, so a test waits for their effect, through a
 * state log, a counter or a received message, before it moves the clock or looks for silence. Most
 * of the controlling-side tests share a fixture that starts a fresh agent and can walk it through
 * check and nomination.
 */
#include "p2p-stack/p2p/transport/webrtc/ice/agent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/testing/eventually.h"
#include "p2p-stack/p2p/transport/webrtc/ice/testing/agent_harness.h"
#include "p2p-stack/p2p/transport/webrtc/ice/testing/stun_peer.h"
#include "p2p-stack/p2p/transport/webrtc/ice/transactions.h"
#include "p2p-stack/p2p/transport/webrtc/ufrag.h"

namespace p2p::webrtc::ice {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;
using testing::DataLog;
using testing::Listen;
using testing::Received;
using testing::SameFragment;
using testing::StateLog;
using testing::StunPeer;

constexpr auto kConnected = ConnectionState::kConnected;
constexpr auto kDisconnected = ConnectionState::kDisconnected;
constexpr auto kFailed = ConnectionState::kFailed;

base::Bytes Text(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

TEST(AgentTest, ControllingAndLiteAgentsConnectAndCarryData) {
  // The third case hides the lite socket's descriptor, so Agent::Start picks the blocking read
  // loop instead of poll, and Close has to close the socket before it can join the reader.
  struct Case {
    const char* ip;
    bool lite_has_descriptor;
  };
  const Case cases[] = {{"127.0.0.1", true}, {"::1", true}, {"127.0.0.1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ip << (c.lite_has_descriptor ? "" : " muxed-like"));
    // The clock is not advanced in this test, so a connection that needed a timer to come up would
    // hang here. It is declared before the agents because it must outlive them.
    base::ManualClock clock;
    const std::string ufrag = genUfrag();
    StateLog lite_states, dialler_states;
    DataLog lite_data, dialler_data;
    std::shared_ptr<::quic::PacketConn> lite_conn = Listen(c.ip);
    // Read before the wrapping below moves the socket away; the dialler needs it as its remote
    // address.
    const base::Endpoint lite_addr = lite_conn->LocalAddr();
    if (!c.lite_has_descriptor) {
      lite_conn = std::make_shared<testing::NoDescriptorConn>(std::move(lite_conn));
    }
    auto lite = Agent::NewLite(SameFragment(ufrag, clock, lite_states, lite_data), lite_conn);
    ASSERT_TRUE(lite.has_value()) << lite.error().Message();
    auto socket = Listen(c.ip);
    const base::Endpoint dialler_addr = socket->LocalAddr();
    auto dialler = Agent::NewControlling(SameFragment(ufrag, clock, dialler_states, dialler_data),
                                         {socket}, lite_addr);
    ASSERT_TRUE(dialler.has_value()) << dialler.error().Message();

    // Each side is waited for on its own, as each changes state on its own reading thread.
    ASSERT_TRUE(dialler_states.WaitFor(kConnected));
    ASSERT_TRUE(lite_states.WaitFor(kConnected));
    const CandidatePair expected{
        .local = dialler_addr, .local_type = CandidateType::kHost, .remote = lite_addr};
    EXPECT_EQ((*dialler)->SelectedPair(), expected);
    EXPECT_EQ((*lite)->SelectedPair(),
              (CandidatePair{
                  .local = lite_addr, .local_type = CandidateType::kHost, .remote = dialler_addr}));

    const base::Bytes hello = {22, 254, 253, 'h', 'i'};  // a DTLS record's first bytes
    ASSERT_TRUE((*dialler)->Write(hello).has_value());
    EXPECT_EQ(lite_data.Next(), hello);
    // The escape ends at 'r' because that is no hex digit; a text starting with a to f would be
    // swallowed into the byte. 0x17 is 23, a DTLS record type like the 22 above, and its top two
    // bits are clear just as in STUN.
    ASSERT_TRUE((*lite)->Write(Text("\x17reply")).has_value());
    EXPECT_EQ(dialler_data.Next(), Text("\x17reply"));

    (*lite)->Close();
    (*dialler)->Close();
    // The exact list can be compared without waiting because Close, called outside a callback,
    // returns after the callbacks are done. The lite side closing first adds no kDisconnected
    // here, since silence is measured on a clock that stands still.
    EXPECT_EQ(dialler_states.Seen(),
              (std::vector{ConnectionState::kChecking, kConnected, ConnectionState::kClosed}));
    EXPECT_EQ(lite_states.Seen(),
              (std::vector{ConnectionState::kChecking, kConnected, ConnectionState::kClosed}));
    EXPECT_FALSE((*dialler)->Write(hello).has_value());
    EXPECT_EQ((*dialler)->SelectedPair(), std::nullopt);
  }
}

TEST(AgentTest, WrongPasswordFailsAtTheFailedTimeout) {
  base::ManualClock clock;
  const std::string ufrag = genUfrag();
  StateLog lite_states, dialler_states;
  DataLog lite_data, dialler_data;
  auto lite_conn = Listen("127.0.0.1");
  AgentConfig lite_config = SameFragment(ufrag, clock, lite_states, lite_data);
  // Only the lite side's own password differs. The dialler still signs its checks with the shared
  // fragment, so their integrity fails at the lite side.
  lite_config.local.pwd = "another password";
  auto lite = Agent::NewLite(std::move(lite_config), lite_conn);
  ASSERT_TRUE(lite.has_value());
  auto dialler = Agent::NewControlling(SameFragment(ufrag, clock, dialler_states, dialler_data),
                                       {Listen("127.0.0.1")}, lite_conn->LocalAddr());
  ASSERT_TRUE(dialler.has_value());

  // The lite side refuses the check; its 401 carries no integrity, which the dialler ignores.
  ASSERT_TRUE(Eventually([&] { return (*dialler)->Counters().unauthenticated_answers >= 1; }));
  EXPECT_GE((*lite)->Counters().unauthenticated_requests, 1u);
  // A timer must be armed before the clock moves; otherwise the advance could pass unnoticed and
  // the timer would count from the later time.
  ASSERT_TRUE(clock.AwaitTimers(1, 5s));
  // 29.9 s is just short of the 30 s Failed timeout, which runs from the start as no pair was
  // found; the next 100 ms reach it exactly.
  clock.Advance(29900ms);
  EXPECT_EQ((*dialler)->State(), ConnectionState::kChecking);
  clock.Advance(100ms);
  EXPECT_EQ((*dialler)->State(), kFailed);
  EXPECT_TRUE(dialler_states.WaitFor(kFailed));
  // A refused check teaches the lite agent nothing, so it does not even move on to kChecking.
  EXPECT_EQ((*lite)->State(), ConnectionState::kNew);
  EXPECT_EQ((*lite)->SelectedPair(), std::nullopt);
  EXPECT_FALSE((*lite)->Write(Text("x")).has_value());  // it learned no address
}

// A controlling agent checking a hand-driven peer that plays the lite side.
class DiallerTest : public ::testing::Test {
 protected:
  void SetUp() override { StartAgent(); }

  // A fresh peer and agent on a fresh fragment.
  void StartAgent() {
    // The same fragment serves as name and password on both sides, which is why ufrag_ is also the
    // key in the integrity checks. The clock and the logs are kept across calls, so a second agent
    // starts at the time the first one reached.
    ufrag_ = genUfrag();
    auto peer = StunPeer::Open("127.0.0.1");
    ASSERT_TRUE(peer.has_value());
    peer_.emplace(std::move(*peer));
    auto socket = Listen("127.0.0.1");
    local_ = socket->LocalAddr();
    auto agent = Agent::NewControlling(SameFragment(ufrag_, clock_, states_, data_), {socket},
                                       peer_->Addr());
    ASSERT_TRUE(agent.has_value()) << agent.error().Message();
    agent_ = std::move(*agent);
  }

  // Answers the first check and the nomination that follows it, reporting `mapped`.
  void Connect(std::optional<base::Endpoint> mapped = std::nullopt) {
    // The plain check has to succeed before the agent asks for the pair with USE-CANDIDATE, so two
    // answers are needed. The clock stays put, which lets callers count their timeouts from the
    // moment of this call.
    auto first = peer_->ReceiveRequest();
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(first->stun->Has(attr::kUseCandidate));
    peer_->Answer(*first, ufrag_, mapped);
    // No clock moves: the nomination follows the answer at once.
    auto nomination = peer_->ReceiveRequest();
    ASSERT_TRUE(nomination.has_value());
    EXPECT_TRUE(nomination->stun->Has(attr::kUseCandidate));
    peer_->Answer(*nomination, ufrag_, mapped);
    ASSERT_TRUE(states_.WaitFor(kConnected));
  }

  // The newest request queued at the peer, and how many distinct transactions came.
  std::optional<Received> DrainRequests(size_t* transactions = nullptr) {
    // Takes what is already queued and does not wait for more. Retransmissions repeat the
    // transaction id, so one keepalive sent three times counts as one transaction.
    std::optional<Received> last;
    std::vector<TransactionId> ids;
    while (auto r = peer_->Poll()) {
      if (!r->stun || r->stun->cls != MessageClass::kRequest) continue;
      if (std::find(ids.begin(), ids.end(), r->stun->id) == ids.end()) ids.push_back(r->stun->id);
      // The move comes last because the id is still read from r above; the loop condition then
      // gives r a new value.
      last = std::move(r);
    }
    if (transactions) *transactions = ids.size();
    return last;
  }

  // A check the peer sends us, in the role and with the tie-breaker given.
  CheckParams PeerCheck(bool controlling, uint64_t tie_breaker) const {
    // The username names the receiver's fragment before the sender's, and the key is the
    // receiver's password. All are the same fragment here.
    return CheckParams{.username = ufrag_ + ":" + ufrag_,
                       .key = ufrag_,
                       .priority = CandidatePriority(110, 1),
                       .controlling = controlling,
                       .tie_breaker = tie_breaker,
                       .use_candidate = false};
  }

  void AnswerAndWait(const Received& request) {
    // Read before the answer is sent: read afterwards, it might already include that answer and
    // the wait would find no increase. Waiting also makes the agent hear the answer at the present
    // clock time, before the caller advances it and shifts the liveness limits.
    const uint64_t before = agent_->Counters().answers;
    peer_->Answer(request, ufrag_);
    ASSERT_TRUE(Eventually([&] { return agent_->Counters().answers > before; }));
  }

  base::ManualClock clock_;
  std::string ufrag_;
  StateLog states_;
  DataLog data_;
  std::optional<StunPeer> peer_;
  base::Endpoint local_;
  // Declared last so that it is destroyed first: its timers use clock_ and its callbacks write to
  // the logs.
  std::unique_ptr<Agent> agent_;
};

TEST_F(DiallerTest, ChecksCarryCredentialsRoleAndIntegrity) {
  auto check = peer_->ReceiveRequest();
  ASSERT_TRUE(check.has_value());
  const Message& m = *check->stun;
  EXPECT_EQ(check->from, local_);
  EXPECT_EQ(base::AsString(m.Find(attr::kUsername)->value), ufrag_ + ":" + ufrag_);
  EXPECT_TRUE(m.Has(attr::kPriority));
  EXPECT_TRUE(m.Has(attr::kIceControlling));
  EXPECT_TRUE(VerifyIntegrity(m, ufrag_));
  EXPECT_TRUE(VerifyFingerprint(m));
  // Unanswered, the same transaction comes again after the retransmission timeout.
  ASSERT_TRUE(clock_.AwaitTimers(1, 5s));
  clock_.Advance(kInitialRto);
  auto again = peer_->Poll();
  ASSERT_TRUE(again.has_value());
  // Equal bytes mean an equal transaction id, so an answer to either copy settles the check.
  EXPECT_EQ(again->bytes, check->bytes);
}

// Times count from Connect in each round. The agent is looked at just before and at each limit:
// 19.9 s and 20 s for disconnected, 29.9 s and 30 s for failed.
TEST_F(DiallerTest, LivenessFollowsWhatIsHeard) {
  struct Case {
    const char* name;
    bool peer_returns_at_25s;
  };
  bool first = true;
  for (const Case& c : {Case{"silent for good", false}, Case{"back at 25 s", true}}) {
    SCOPED_TRACE(c.name);
    // SetUp has already started the agent of the first round.
    if (!first) StartAgent();
    first = false;
    Connect();
    clock_.Advance(19900ms);
    EXPECT_EQ(agent_->State(), kConnected);
    size_t keepalives = 0;
    DrainRequests(&keepalives);
    EXPECT_EQ(keepalives, 1u);  // at 15 s, unanswered
    clock_.Advance(100ms);
    EXPECT_EQ(agent_->State(), kDisconnected);
    clock_.Advance(5s);
    if (c.peer_returns_at_25s) {
      // The queue was emptied at 19.9 s, so a request found at 25 s was sent since then; answering
      // it is what brings the agent back.
      auto probe = DrainRequests();
      ASSERT_TRUE(probe.has_value());
      AnswerAndWait(*probe);
      EXPECT_EQ(agent_->State(), kConnected);
      clock_.Advance(10s);  // 35 s: heard at 25 s, so neither timeout has run out
      EXPECT_EQ(agent_->State(), kConnected);
    } else {
      // 25 s and 4.9 s make 29.9 s; the last 100 ms complete the 30 s of silence.
      clock_.Advance(4900ms);
      EXPECT_EQ(agent_->State(), kDisconnected);
      clock_.Advance(100ms);
      EXPECT_EQ(agent_->State(), kFailed);
    }
    // Ends this round's agent before the next one starts, so its timers do not stay on the shared
    // clock.
    agent_.reset();
  }
}

TEST_F(DiallerTest, KeepAlivesGoEvery15Seconds) {
  Connect();
  // Four rounds make 60 s, twice the Failed timeout, so the agent can stay connected only by
  // hearing the answers.
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    clock_.Advance(14900ms);
    EXPECT_FALSE(DrainRequests().has_value());
    clock_.Advance(100ms);
    size_t transactions = 0;
    auto keepalive = DrainRequests(&transactions);
    ASSERT_TRUE(keepalive.has_value());
    EXPECT_EQ(transactions, 1u);
    EXPECT_FALSE(keepalive->stun->Has(attr::kUseCandidate));
    EXPECT_TRUE(VerifyIntegrity(*keepalive->stun, ufrag_));
    // An unanswered keepalive would be retransmitted and break the silence expected in the first
    // 14.9 s of the next round.
    AnswerAndWait(*keepalive);
  }
  EXPECT_EQ(agent_->State(), kConnected);
  // The full list shows that the state did not drop and recover between the rounds.
  EXPECT_EQ(states_.Seen(), (std::vector{ConnectionState::kChecking, kConnected}));
}

TEST_F(DiallerTest, MappedAddressNotGatheredIsPeerReflexiveAndNominatedAtOnce) {
  // No socket of the agent has this address, so the agent can learn it only from the peer's
  // answers, as it would behind a NAT.
  const auto nat = *base::Endpoint::FromIP("203.0.113.7", 4242);
  Connect(nat);
  EXPECT_EQ(agent_->SelectedPair(), (CandidatePair{.local = nat,
                                                   .local_type = CandidateType::kPeerReflexive,
                                                   .remote = peer_->Addr()}));
  // Data still leaves through the socket the pair was found on.
  ASSERT_TRUE(agent_->Write(Text("\x16x")).has_value());
  auto got = peer_->Receive();
  ASSERT_TRUE(got.has_value());
  // The selected pair shows the mapped address as local, but the datagram has to come from the
  // socket's real one.
  EXPECT_EQ(got->from, local_);
}

TEST_F(DiallerTest, ValidCheckFromAnUnknownSourceIsCheckedBackAtOnce) {
  // The configured peer's check is taken and left unanswered, so that pair cannot win.
  ASSERT_TRUE(peer_->ReceiveRequest().has_value());
  auto other = StunPeer::Open("127.0.0.1");
  ASSERT_TRUE(other.has_value());
  // The sender claims the controlled role, the opposite of ours, so no role conflict gets in the
  // way.
  other->SendCheck(local_, PeerCheck(/*controlling=*/false, 1));
  auto answer = other->Receive();
  ASSERT_TRUE(answer.has_value() && answer->stun.has_value());
  // The answer to the peer's check must be the first datagram back, ahead of the agent's own
  // check.
  EXPECT_EQ(answer->stun->cls, MessageClass::kSuccess);
  // A peer-reflexive remote candidate, paired and checked without waiting for the clock.
  auto triggered = other->ReceiveRequest();
  ASSERT_TRUE(triggered.has_value());
  EXPECT_TRUE(VerifyIntegrity(*triggered->stun, ufrag_));
  other->Answer(*triggered, ufrag_);
  auto nomination = other->ReceiveRequest();
  ASSERT_TRUE(nomination.has_value());
  EXPECT_TRUE(nomination->stun->Has(attr::kUseCandidate));
  other->Answer(*nomination, ufrag_);
  ASSERT_TRUE(states_.WaitFor(kConnected));
  EXPECT_EQ(agent_->SelectedPair()->remote, other->Addr());
}

TEST_F(DiallerTest, RoleConflictIsSettledByTheTieBreaker) {
  // Kept unanswered for now; it is answered further down, after the agent has changed role.
  auto first = peer_->ReceiveRequest();
  ASSERT_TRUE(first.has_value());
  // Both sides now claim to be controlling, and no tie-breaker is lower than 0.
  const CheckParams as_controlling = PeerCheck(/*controlling=*/true, 0);
  // Our tie-breaker beats 0: the peer is told to switch.
  peer_->SendCheck(local_, as_controlling);
  auto refused = peer_->Receive();
  ASSERT_TRUE(refused.has_value() && refused->stun.has_value());
  EXPECT_EQ(refused->stun->cls, MessageClass::kError);
  EXPECT_EQ(ParseErrorCode(refused->stun->Find(attr::kErrorCode)), kRoleConflict);
  EXPECT_TRUE(VerifyIntegrity(*refused->stun, ufrag_));

  // The largest tie-breaker wins: we become controlled, answer, and wait for its nomination.
  CheckParams winning = as_controlling;
  winning.tie_breaker = std::numeric_limits<uint64_t>::max();
  peer_->SendCheck(local_, winning);
  auto answered = peer_->Receive();
  ASSERT_TRUE(answered.has_value() && answered->stun.has_value());
  EXPECT_EQ(answered->stun->cls, MessageClass::kSuccess);
  // This check was sent while the agent was still controlling, and the clock has not moved, so it
  // is still in flight. In Connect the same answer leads straight to a nomination.
  peer_->Answer(*first, ufrag_);
  // Without this wait the queue could be empty merely because the answer had not been read yet.
  ASSERT_TRUE(Eventually([&] { return agent_->Counters().answers == 1; }));
  EXPECT_FALSE(DrainRequests().has_value()) << "a controlled agent does not nominate";
  winning.use_candidate = true;
  peer_->SendCheck(local_, winning);
  ASSERT_TRUE(states_.WaitFor(kConnected));
  EXPECT_EQ(agent_->SelectedPair()->remote, peer_->Addr());
}

TEST_F(DiallerTest, RoleConflictAnswerSwitchesRoleAndChecksAgain) {
  auto first = peer_->ReceiveRequest();
  ASSERT_TRUE(first.has_value());
  // Signed with the shared key; an answer whose integrity fails would be ignored and the role
  // kept.
  peer_->Send(BuildError(*first->stun, kRoleConflict, ufrag_), first->from);
  auto again = peer_->ReceiveRequest();
  ASSERT_TRUE(again.has_value());
  // A retransmission would repeat the old id, so a new one shows a fresh check rather than the old
  // one with its former role.
  EXPECT_NE(again->stun->id, first->stun->id);
  EXPECT_TRUE(again->stun->Has(attr::kIceControlled));
  EXPECT_FALSE(again->stun->Has(attr::kIceControlling));
}

TEST(AgentTest, CloseFromItsOwnCallbacksReportsClosedLast) {
  // What a connection does when its ICE fails: close from the state callback, which runs on the
  // clock's thread here; and from the data callback, which runs on the reading thread.
  for (const bool from_data : {false, true}) {
    SCOPED_TRACE(from_data ? "from on_data" : "from on_state");
    base::ManualClock clock;
    const std::string ufrag = genUfrag();
    StateLog states;
    DataLog data;
    // The callbacks must be set before the agent exists, so they reach it through this pointer. It
    // is filled in before the clock moves or the peer sends, and atomic because the callbacks run
    // on other threads.
    std::atomic<Agent*> self = nullptr;
    AgentConfig config = SameFragment(ufrag, clock, states, data);
    auto record = states.Callback();
    config.on_state = [&, record](ConnectionState s) {
      // Recorded before closing, so that kFailed is in the log ahead of kClosed.
      record(s);
      if (s == kFailed) self.load()->Close();
    };
    config.on_data = [&](base::ByteSpan) { self.load()->Close(); };
    auto peer = StunPeer::Open("127.0.0.1");
    ASSERT_TRUE(peer.has_value());
    std::shared_ptr<::quic::PacketConn> conn = Listen("127.0.0.1");
    const base::Endpoint addr = conn->LocalAddr();
    // Data needs one valid check from the peer, which a lite agent simply answers. Failing needs a
    // controlling agent whose checks stay unanswered.
    auto agent = from_data ? Agent::NewLite(std::move(config), conn)
                           : Agent::NewControlling(std::move(config), {conn}, peer->Addr());
    ASSERT_TRUE(agent.has_value());
    self = agent->get();
    if (from_data) {
      peer->SendCheck(addr, CheckParams{.username = ufrag + ":" + ufrag,
                                        .key = ufrag,
                                        .priority = 1,
                                        .controlling = true,
                                        .tie_breaker = 1,
                                        .use_candidate = false});
      // Getting the answer shows that the check was accepted; data from an address the agent has
      // not learned would count as stray and not reach on_data.
      ASSERT_TRUE(peer->Receive().has_value());
      peer->Send(base::Bytes{22, 1, 2, 3}, addr);
    } else {
      ASSERT_TRUE(clock.AwaitTimers(1, 5s));
      clock.Advance(30s);
    }
    // The data callback closes the agent on its reading thread, so the test has to wait for the
    // report.
    ASSERT_TRUE(states.WaitFor(ConnectionState::kClosed));
    EXPECT_EQ(states.Seen().back(), ConnectionState::kClosed);
    EXPECT_EQ((*agent)->State(), ConnectionState::kClosed);
    // Close left out the join because it ran inside a callback; the destructor closes again from
    // this thread and completes it.
    agent->reset();  // joins the reading thread
  }
}

TEST(AgentTest, GathersLoopbackHostCandidates) {
  auto sockets = GatherHostSockets(AF_INET);
  ASSERT_TRUE(sockets.has_value()) << sockets.error().Message();
  bool loopback = false;
  for (const auto& s : *sockets) {
    EXPECT_EQ(s->LocalAddr().Family(), AF_INET);
    // A socket bound without a fixed port gets one from the system, and the port must be known to
    // be of use as a candidate.
    EXPECT_NE(s->LocalAddr().Port(), 0);
    loopback = loopback || s->LocalAddr().IPString() == "127.0.0.1";
  }
  // The other interfaces depend on the machine, so loopback is the one address the test asks for.
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace p2p::webrtc::ice
