/*
 * Drives a lite agent over loopback sockets with a hand-written dialler and checks what each kind
 * of datagram changes. A check is built from parameters, re-signed with one extra attribute, sent,
 * and its answer verified; the tests then read the agent's state, pair and counters. Timeouts run
 * on a manual clock, so they pass without real waiting. State changes reach the log from another
 * thread, so a test waits for the expected state before reading what depends on it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/random.h"
#include "base/testing/eventually.h"
#include "p2p-stack/p2p/transport/webrtc/ice/agent.h"
#include "p2p-stack/p2p/transport/webrtc/ice/core.h"
#include "p2p-stack/p2p/transport/webrtc/ice/testing/agent_harness.h"
#include "p2p-stack/p2p/transport/webrtc/ice/testing/stun_peer.h"
#include "p2p-stack/p2p/transport/webrtc/ufrag.h"

namespace p2p::webrtc::ice {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;
using testing::DataLog;
using testing::Received;
using testing::StateLog;
using testing::StunPeer;

// A lite agent on loopback and a hand-driven dialler, which sends what Chromium sends.
class LiteAgentTest : public ::testing::Test {
 protected:
  // The address is read from the socket so that the dialler knows where to send. A fatal failure
  // here keeps the test body from running, so the tests may dereference `agent_` and `peer_`
  // without checking them.
  void SetUp() override {
    auto conn = testing::Listen("127.0.0.1");
    addr_ = conn->LocalAddr();
    auto agent = Agent::NewLite(testing::SameFragment(ufrag_, clock_, states_, data_), conn);
    ASSERT_TRUE(agent.has_value()) << agent.error().Message();
    agent_ = std::move(*agent);
    auto peer = StunPeer::Open("127.0.0.1");
    ASSERT_TRUE(peer.has_value());
    peer_.emplace(std::move(*peer));
  }

  // One fragment serves as both halves of the username and as the integrity key, so a test that
  // wants a bad check changes just one of these fields.
  CheckParams Check(bool use_candidate) const {
    return CheckParams{.username = ufrag_ + ":" + ufrag_,
                       .key = ufrag_,
                       .priority = CandidatePriority(110, 65535),
                       .controlling = true,
                       .tie_breaker = 42,
                       .use_candidate = use_candidate};
  }

  // A check with `extra` added before its integrity, under a fresh transaction ID.
  base::Bytes CheckWith(bool use_candidate, uint16_t extra, base::Bytes value) const {
    // The built check already ends in integrity and fingerprint. Both are stripped, since an
    // attribute placed after them would be ignored or refused by Decode, and are then computed
    // afresh over the longer message, integrity first.
    auto m = Decode(BuildCheck(TransactionId{7}, Check(use_candidate)));
    Message again = *m;
    std::erase_if(again.attributes, [](const Attribute& a) {
      return a.type == attr::kMessageIntegrity || a.type == attr::kFingerprint;
    });
    // Replaces the fixed ID 7, so that an answer matched by ID belongs to this very check and not
    // to an earlier one.
    base::SecureRandom(again.id);
    again.Add(extra, value);
    base::Bytes wire = Encode(again);
    AppendIntegrity(wire, ufrag_);
    AppendFingerprint(wire);
    return wire;
  }

  // A check as Chromium writes it, with its optional network-info attribute 0xC057.
  base::Bytes ChromiumCheck(bool use_candidate) const {
    // 0xC057 is above 0x7FFF, so a receiver that doesn't know it may skip it; the check must
    // succeed and not draw a 420.
    return CheckWith(use_candidate, 0xC057, {0x00, 0x01, 0x00, 0x0a});
  }

  // Sends a check and returns the answer, which must be an authentic success.
  void ExpectAnswered(base::ByteSpan check) {
    // A failed ASSERT leaves this helper but not the calling test, which goes on to its next step.
    peer_->Send(check, addr_);
    auto answer = peer_->Receive();
    ASSERT_TRUE(answer.has_value() && answer->stun.has_value());
    const Message& m = *answer->stun;
    EXPECT_EQ(m.cls, MessageClass::kSuccess);
    EXPECT_EQ(m.id, Decode(check)->id);
    EXPECT_TRUE(VerifyIntegrity(m, ufrag_));
    EXPECT_TRUE(VerifyFingerprint(m));
    ASSERT_TRUE(m.Has(attr::kXorMappedAddress));
    EXPECT_EQ(ParseXorAddress(m.Find(attr::kXorMappedAddress)->value, m.id).value(), peer_->Addr());
  }

  // Time stands still until a test calls Advance. The clock and both logs are declared before
  // `agent_`, so they are destroyed after it.
  base::ManualClock clock_;
  const std::string ufrag_ = genUfrag();
  StateLog states_;
  DataLog data_;
  base::Endpoint addr_;
  std::unique_ptr<Agent> agent_;
  std::optional<StunPeer> peer_;
};

// An answered check without USE-CANDIDATE leaves no selected pair, yet data must pass both ways:
// until a pair is selected, DataPair falls back to the current one.
TEST_F(LiteAgentTest, DataFlowsFromTheFirstAnsweredCheckBeforeNomination) {
  ExpectAnswered(ChromiumCheck(/*use_candidate=*/false));
  ASSERT_TRUE(states_.WaitFor(ConnectionState::kChecking));
  EXPECT_EQ(agent_->SelectedPair(), std::nullopt);

  // Chromium's DTLS ClientHello right after the answer, before any USE-CANDIDATE.
  const base::Bytes client_hello = {22, 254, 253, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1};
  // The first byte, 22, is above 3, so LooksLikeStun is false and the datagram counts as data.
  peer_->Send(client_hello, addr_);
  EXPECT_EQ(data_.Next(), client_hello);
  const base::Bytes server_hello = {22, 254, 253, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2};
  ASSERT_TRUE(agent_->Write(server_hello).has_value());
  auto got = peer_->Receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bytes, server_hello);

  ExpectAnswered(ChromiumCheck(/*use_candidate=*/true));
  ASSERT_TRUE(states_.WaitFor(ConnectionState::kConnected));
  EXPECT_EQ(
      agent_->SelectedPair(),
      (CandidatePair{.local = addr_, .local_type = CandidateType::kHost, .remote = peer_->Addr()}));
  // Later nominations of the same pair, as Chromium sends them every few seconds, change nothing.
  ExpectAnswered(ChromiumCheck(/*use_candidate=*/true));
  EXPECT_EQ(agent_->State(), ConnectionState::kConnected);
}

TEST_F(LiteAgentTest, UnauthenticatedRequestsTeachNothing) {
  struct Case {
    const char* name;
    std::string username;
    std::string key;
    bool fingerprint;
    std::optional<int> answer;  // nullopt: no answer at all
  };
  const Case cases[] = {
      {"another password", ufrag_ + ":" + ufrag_, "guess", true, kUnauthorized},
      {"another fragment", "libp2p+webrtc+v1/other:" + ufrag_, ufrag_, true, kUnauthorized},
      {"no fingerprint", ufrag_ + ":" + ufrag_, ufrag_, false, std::nullopt},
  };
  auto stranger = StunPeer::Open("127.0.0.1");
  ASSERT_TRUE(stranger.has_value());
  uint64_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckParams p = Check(/*use_candidate=*/true);
    p.username = c.username;
    p.key = c.key;
    base::Bytes wire = BuildCheck(TransactionId{1}, p);
    if (!c.fingerprint) {
      // Cuts the 8 bytes of FINGERPRINT (4 of header, 4 of value) and lowers the length field to
      // match; otherwise Decode would refuse the message as longer than its datagram. The
      // integrity still verifies, because it is computed with a length that ends at
      // MESSAGE-INTEGRITY.
      wire.resize(wire.size() - 8);
      wire[3] = static_cast<uint8_t>(wire[3] - 8);
    }
    stranger->Send(wire, addr_);
    // The counter is the one sign that works for all three cases, as the last gets no answer. It
    // must rise above the previous case's count.
    ASSERT_TRUE(Eventually([&] { return agent_->Counters().unauthenticated_requests > refused; }));
    refused = agent_->Counters().unauthenticated_requests;
    if (c.answer) {
      auto answer = stranger->Receive();
      ASSERT_TRUE(answer.has_value() && answer->stun.has_value());
      EXPECT_EQ(ParseErrorCode(answer->stun->Find(attr::kErrorCode)), *c.answer);
      // The 401 is unsigned, unlike the 420 that an authentic request gets in the next test.
      EXPECT_FALSE(answer->stun->Has(attr::kMessageIntegrity));
    }
    // Data from the sender is not taken either.
    stranger->Send(base::Bytes{22, 1, 2, 3}, addr_);
    EXPECT_EQ(agent_->State(), ConnectionState::kNew);
    EXPECT_FALSE(agent_->Write(base::Bytes{1}).has_value());
  }
  // The real dialler is still served, and its pair is the one data goes to.
  ExpectAnswered(ChromiumCheck(/*use_candidate=*/true));
  ASSERT_TRUE(states_.WaitFor(ConnectionState::kConnected));
  EXPECT_EQ(agent_->SelectedPair()->remote, peer_->Addr());
  EXPECT_FALSE(stranger->Poll().has_value()) << "nothing answered the bad checks but their 401s";
  EXPECT_GE(agent_->Counters().stray_datagrams, 3u);
}

TEST_F(LiteAgentTest, UnknownRequiredAttributeIsAnswered420) {
  // 0x0033 lies below 0x8000, so it may not be skipped. The request is authentic, hence the signed
  // answer, but it must not start the agent checking.
  const base::Bytes wire = CheckWith(/*use_candidate=*/false, 0x0033, {1, 2, 3, 4});
  peer_->Send(wire, addr_);
  auto answer = peer_->Receive();
  ASSERT_TRUE(answer.has_value() && answer->stun.has_value());
  EXPECT_EQ(ParseErrorCode(answer->stun->Find(attr::kErrorCode)), kUnknownAttribute);
  EXPECT_EQ(answer->stun->Find(attr::kUnknownAttributes)->value, (base::Bytes{0x00, 0x33}));
  EXPECT_TRUE(VerifyIntegrity(*answer->stun, ufrag_));
  EXPECT_EQ(agent_->State(), ConnectionState::kNew);
}

TEST_F(LiteAgentTest, SourcesItPairsWithAreBounded) {
  std::vector<StunPeer> sources;
  // Opens kMaxPairs + 1 = 9 sources and keeps them all open, so that their ports differ. They send
  // one after the other, which makes the last one the source refused.
  for (size_t i = 0; i <= Agent::Core::kMaxPairs; ++i) {
    auto source = StunPeer::Open("127.0.0.1");
    ASSERT_TRUE(source.has_value());
    sources.push_back(std::move(*source));
  }
  for (StunPeer& source : sources) {
    source.SendCheck(addr_, Check(/*use_candidate=*/false));
    auto answer = source.Receive();
    ASSERT_TRUE(answer.has_value() && answer->stun.has_value());
    EXPECT_EQ(answer->stun->cls, MessageClass::kSuccess);  // authentic, so answered
  }
  EXPECT_EQ(agent_->Counters().refused_pairs, 1u);
  // The one beyond the bound cannot become the pair.
  sources.back().SendCheck(addr_, Check(/*use_candidate=*/true));
  ASSERT_TRUE(sources.back().Receive().has_value());
  EXPECT_EQ(agent_->SelectedPair(), std::nullopt);
  EXPECT_EQ(agent_->Counters().refused_pairs, 2u);
}

TEST_F(LiteAgentTest, LivenessFollowsTheDiallersChecks) {
  ExpectAnswered(ChromiumCheck(/*use_candidate=*/true));
  ASSERT_TRUE(states_.WaitFor(ConnectionState::kConnected));
  // The silence limits seen here are 20 s for disconnected and 30 s for failed: 19.9 s is still
  // connected and 0.1 s more is not. After the check at 25 s, 19.9 + 10.1 = 30 s of silence ends
  // in failed.
  clock_.Advance(19900ms);
  EXPECT_EQ(agent_->State(), ConnectionState::kConnected);
  clock_.Advance(100ms);
  EXPECT_EQ(agent_->State(), ConnectionState::kDisconnected);
  clock_.Advance(5s);
  // A check at 25 s: connected again, and the clocks start over from it.
  ExpectAnswered(ChromiumCheck(/*use_candidate=*/false));
  ASSERT_TRUE(states_.WaitFor(ConnectionState::kConnected));
  clock_.Advance(19900ms);
  EXPECT_EQ(agent_->State(), ConnectionState::kConnected);
  clock_.Advance(10100ms);
  EXPECT_EQ(agent_->State(), ConnectionState::kFailed);
  // A failed agent still answers, but stays failed.
  ExpectAnswered(ChromiumCheck(/*use_candidate=*/true));
  EXPECT_EQ(agent_->State(), ConnectionState::kFailed);
}

}  // namespace
}  // namespace p2p::webrtc::ice
