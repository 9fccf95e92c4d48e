/*
 * Runs the service against a scripted host, a dialer that records what it is asked to dial, a
 * recording tracer, a manual clock and a seeded random source. Most tests call handleDial
 * directly; two take the registered handler from the host and feed it an in-memory stream. Time
 * moves only when a test advances the clock. The reset task runs concurrently, so tests wait for
 * its timer to be armed before they rely on a reset.
 */
#include "p2p-stack/p2p/host/autonat/svc.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/random.h"
#include "base/task.h"
#include "base/testing/eventually.h"
#include "p2p-stack/core/network/testing/bytes_stream.h"
#include "p2p-stack/core/network/testing/counting_stream_scope.h"
#include "p2p-stack/multiformats/varint.h"
#include "p2p-stack/p2p/host/autonat/message.h"
#include "p2p-stack/p2p/host/autonat/testing/fake_dialer.h"
#include "p2p-stack/p2p/host/autonat/testing/recording_tracer.h"
#include "p2p-stack/p2p/host/autonat/testing/scripted_host.h"
#include "p2p-stack/p2p/protocol/circuitv2/delimited.h"

namespace p2p::autonat {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using multiaddr::Multiaddr;
using testing::RandomPeer;
namespace pb = ::autonat::pb;

Multiaddr Addr(std::string_view text) { return Multiaddr::Parse(text).value(); }

// Peer info without an id, its addresses in the binary form the service parses.
pb::Message_PeerInfo Claims(std::initializer_list<const char*> addrs) {
  pb::Message_PeerInfo info;
  for (const char* a : addrs) info.add_addrs(base::AsString(Addr(a).Bytes()));
  return info;
}

// An inbound stream from `remote` at `observed`, carrying `input`.
class InboundStream final : public network::Stream {
 public:
  InboundStream(const peer::ID& remote, const Multiaddr& observed, base::Bytes input,
                network::Network& net)
      : bytes_(std::make_shared<network::testing::BytesStream>(std::move(input))),
        conn_(std::make_shared<connmgr::testing::FakeConn>(
            remote, observed, connmgr::testing::FakeConnOptions{}, nullptr, net)) {}

  // Closing, resetting and deadlines succeed without effect: the tests judge a stream only by the
  // bytes written to it.
  base::Result<void> Close() override { return {}; }
  base::Result<void> CloseRead() override { return {}; }
  base::Result<void> CloseWrite() override { return {}; }
  std::shared_ptr<network::Conn> Conn() const override { return conn_; }
  std::string ID() const override { return "inbound"; }
  protocol::ID Protocol() const override { return std::string(kProtocol); }
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return bytes_->Read(buf); }
  base::Result<void> Reset() override { return {}; }
  base::Result<void> ResetWithError(network::StreamErrorCode) override { return {}; }
  std::shared_ptr<network::StreamScope> Scope() const override { return scope_; }
  base::Result<void> SetDeadline(std::optional<base::Time>) override { return {}; }
  base::Result<void> SetProtocol(const protocol::ID&) override { return {}; }
  base::Result<void> SetReadDeadline(std::optional<base::Time>) override { return {}; }
  base::Result<void> SetWriteDeadline(std::optional<base::Time>) override { return {}; }
  network::Stats Stat() const override { return {}; }
  base::Result<size_t> Write(std::span<const uint8_t> data) override { return bytes_->Write(data); }

  // The answer the service wrote, none when it wrote nothing readable.
  std::optional<pb::Message> Answer() const {
    // Reads the written bytes back through the same delimited framing, so a badly framed answer
    // counts as none. So does a request that was dropped without a reply.
    network::testing::BytesStream written(bytes_->Written());
    circuitv2::DelimitedReader reader(written, kMaxMsgSize);
    pb::Message m;
    if (!reader.ReadMsg(m)) return std::nullopt;
    return m;
  }

 private:
  const std::shared_ptr<network::testing::BytesStream> bytes_;
  const std::shared_ptr<connmgr::testing::FakeConn> conn_;
  // Take attaches the service name to this scope and reserves memory from it, so a stream without
  // one could not be served.
  const std::shared_ptr<network::StreamScope> scope_ =
      std::make_shared<network::testing::CountingStreamScope>();
};

// A dial request as it travels on the stream: the body's length as an unsigned varint, then the
// body. It claims no addresses, which leaves the observed one to be dialled.
base::Bytes FramedDial(const peer::ID& p) {
  const std::string body = newDialMessage(p, {}).SerializeAsString();
  base::Bytes out;
  multiformats::AppendUvarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

class AutoNATServiceTest : public ::testing::Test {
 protected:
  // The host's own IP; the table below uses it for a requester that seems to come from this very
  // node.
  void SetUp() override { h_.SetAddrs({Addr("/ip4/5.5.5.5/tcp/4001")}); }

  // Uses the dialer and tracer the fixture holds at the time of the call: a test that replaces
  // them must do so before this, and services made earlier keep the old ones. Limits and times
  // stay at the config's defaults, on which the numbers in the tests rest: 3 requests per peer, 30
  // overall, 16 addresses, a period of 60 s with 15 s of jitter, and 15 s for a dial.
  std::unique_ptr<autoNATService> NewService() {
    auto c = std::make_shared<config>();
    c->host = &h_;
    c->dialPolicy = dialPolicy(&h_);
    c->dialer = dialer_;
    c->metricsTracer = tracer_;
    // Plain pointers into the fixture, so a service must not outlive it; the tests keep theirs in
    // a local variable.
    c->clock = &clock_;
    c->random = &random_;
    return std::make_unique<autoNATService>(c);
  }

  // The addresses the dial-back handed to the dialer's peerstore, in order, as text.
  std::vector<std::string> Handed() const {
    std::vector<std::string> out;
    for (const auto& a : dialer_->peers->AddedAddrs()) out.push_back(a.addr.String());
    return out;
  }

  // Whether `p` is accepted now, counting the request when it is.
  bool Accepted(autoNATService& svc, const peer::ID& p) {
    // Empty info is enough, as the observed address alone is dialled. That address is public and
    // so not blocked, which leaves the throttle as the one reason for a refusal; the text check
    // confirms it. Use this only with a dialer that succeeds: a failed dial would wait on the
    // manual clock.
    pb::Message_PeerInfo none;
    auto r = svc.handleDial(p, Addr("/ip4/20.1.1.1/tcp/5000"), &none);
    if (r.status() == pb::Message::E_DIAL_REFUSED) {
      EXPECT_EQ(r.statustext(), "too many dials");
      return false;
    }
    EXPECT_EQ(r.status(), pb::Message::OK);
    return true;
  }

  base::ManualClock clock_;
  base::SeededRandom random_{42};
  testing::ScriptedHost h_;
  std::shared_ptr<testing::FakeDialer> dialer_ = std::make_shared<testing::FakeDialer>();
  std::shared_ptr<testing::RecordingTracer> tracer_ = std::make_shared<testing::RecordingTracer>();
};

TEST_F(AutoNATServiceTest, HandleDialAnswersAndDialLists) {
  const peer::ID requester = RandomPeer();
  const std::string relay =
      "/ip4/20.1.1.1/udp/1/quic-v1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/"
      "p2p-circuit";
  pb::Message_PeerInfo bad_id;
  bad_id.set_id("not a multihash");
  pb::Message_PeerInfo other_id;
  other_id.set_id(base::AsString(RandomPeer().Bytes()));
  pb::Message_PeerInfo own_id = Claims({"/ip4/20.1.1.1/udp/4001/quic-v1"});
  own_id.set_id(base::AsString(requester.Bytes()));
  pb::Message_PeerInfo twenty;
  for (int port = 1; port <= 20; ++port) {
    twenty.add_addrs(base::AsString(Addr(fmt::format("/ip4/20.1.1.1/tcp/{}", port)).Bytes()));
  }
  // A good claim followed by bytes that are no multiaddr. The row passes only if the broken entry
  // is skipped without failing the request or losing the good claim.
  pb::Message_PeerInfo unparsable = Claims({"/ip4/10.0.0.1/tcp/7"});
  unparsable.add_addrs("\xff\xff");

  struct Case {
    const char* name;
    std::optional<pb::Message_PeerInfo> info;
    std::string observed;
    pb::Message_ResponseStatus status;
    const char* text;
    // What the dialer's peerstore must be handed, in order and with the observed address first;
    // empty when no dial may happen.
    std::vector<std::string> dialled;
    // The reasons the tracer must hear. Bad requests and internal errors report none, as only
    // E_DIAL_REFUSED answers are traced as refusals.
    std::vector<std::string> refusals;
  };
  const std::string obs = "/ip4/20.1.1.1/tcp/5000";
  const Case cases[] = {
      {"no peer info", std::nullopt, obs, pb::Message::E_BAD_REQUEST, "missing peer info", {}, {}},
      {"bad id", bad_id, obs, pb::Message::E_BAD_REQUEST, "bad peer id", {}, {}},
      {"someone else's id", other_id, obs, pb::Message::E_BAD_REQUEST, "peer id mismatch", {}, {}},
      {"no id from a public address", pb::Message_PeerInfo{}, obs, pb::Message::OK, "", {obs}, {}},
      {"the requester's own id",
       own_id,
       obs,
       pb::Message::OK,
       "",
       {obs, "/ip4/20.1.1.1/udp/4001/quic-v1"},
       {}},
      {"over a relay",
       pb::Message_PeerInfo{},
       relay,
       pb::Message::E_DIAL_REFUSED,
       "refusing to dial peer with blocked observed address",
       {},
       {"dial blocked"}},
      {"from 10.x",
       pb::Message_PeerInfo{},
       "/ip4/10.1.2.3/tcp/1",
       pb::Message::E_DIAL_REFUSED,
       "refusing to dial peer with blocked observed address",
       {},
       {"dial blocked"}},
      {"from 192.168.x",
       pb::Message_PeerInfo{},
       "/ip4/192.168.7.7/tcp/1",
       pb::Message::E_DIAL_REFUSED,
       "refusing to dial peer with blocked observed address",
       {},
       {"dial blocked"}},
      {"from 100.64.x",
       pb::Message_PeerInfo{},
       "/ip4/100.64.0.9/tcp/1",
       pb::Message::E_DIAL_REFUSED,
       "refusing to dial peer with blocked observed address",
       {},
       {"dial blocked"}},
      {"from this node's own IP",
       pb::Message_PeerInfo{},
       "/ip4/5.5.5.5/tcp/9",
       pb::Message::E_DIAL_REFUSED,
       "refusing to dial peer with blocked observed address",
       {},
       {"dial blocked"}},
      {"observed behind a zone",
       pb::Message_PeerInfo{},
       "/ip6zone/eth0/ip6/2600::1/tcp/1",
       pb::Message::E_INTERNAL_ERROR,
       "expected an IP address",
       {},
       {}},
      {"claims moved onto the observed IP, DNS dropped",
       Claims({"/ip4/192.168.1.5/tcp/4001", "/ip6/2600::5/tcp/4001", "/dns4/example.com/tcp/4001"}),
       obs,
       pb::Message::OK,
       "",
       {obs, "/ip4/20.1.1.1/tcp/4001"},
       {}},
      {"an IPv4 claim moved onto an IPv6 requester",
       Claims({"/ip4/20.9.9.9/udp/7/quic-v1"}),
       "/ip6/2600::1/tcp/5000",
       pb::Message::OK,
       "",
       {"/ip6/2600::1/tcp/5000", "/ip6/2600::1/udp/7/quic-v1"},
       {}},
      {"an unparsable claim is skipped",
       unparsable,
       obs,
       pb::Message::OK,
       "",
       {obs, "/ip4/20.1.1.1/tcp/7"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Five rows get as far as the throttle with the same requester, more than the 3 it allows, so
    // each row needs a service with counts of its own. New recorders also keep one row's dials and
    // refusals out of the next.
    dialer_ = std::make_shared<testing::FakeDialer>();
    tracer_ = std::make_shared<testing::RecordingTracer>();
    auto svc = NewService();
    auto r = svc->handleDial(requester, Addr(c.observed), c.info ? &*c.info : nullptr);
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(r.statustext(), c.text);
    // An OK answer has no text field at all, which comparing with an empty text would not show.
    EXPECT_EQ(r.has_statustext(), c.status != pb::Message::OK);
    EXPECT_EQ(Handed(), c.dialled);
    EXPECT_EQ(tracer_->Refusals(), c.refusals);
    if (c.status == pb::Message::OK) {
      ASSERT_EQ(dialer_->Dialled().size(), 1u);
      EXPECT_EQ(r.addr(), base::AsString(dialer_->Dialled()[0].front().Bytes()))
          << "the address of the connection made";
      // The connection served only to prove the address, so the service closes it again.
      EXPECT_EQ(dialer_->peer_closes, 1);
      for (const auto& a : dialer_->peers->AddedAddrs()) EXPECT_EQ(a.ttl, 2min);
    }
    EXPECT_TRUE(dialer_->peers->Addrs(requester).empty()) << "the dialer forgets the peer";
  }

  dialer_ = std::make_shared<testing::FakeDialer>();
  auto svc = NewService();
  auto r = svc->handleDial(requester, Addr(obs), &twenty);
  EXPECT_EQ(r.status(), pb::Message::OK);
  const auto handed = Handed();
  // 20 claims were sent, but the limit of 16 includes the observed address: ports 1 to 15 follow
  // it and 16 to 20 are cut off.
  ASSERT_EQ(handed.size(), 16u);
  EXPECT_EQ(handed.front(), obs);
  EXPECT_EQ(handed.back(), "/ip4/20.1.1.1/tcp/15");
}

TEST_F(AutoNATServiceTest, ThrottlePerPeerAndOverallUntilTheNextPeriod) {
  auto svc = NewService();
  svc->Enable();
  // The task reads the clock when it arms its timer. Were the clock advanced before that, the
  // first period would start late and the reset expected below would not come.
  ASSERT_TRUE(clock_.AwaitTimers(1, 10s)) << "the reset task's timer";
  const peer::ID busy = RandomPeer();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Accepted(*svc, busy));
  EXPECT_FALSE(Accepted(*svc, busy)) << "the 4th of one peer";
  std::vector<peer::ID> others;
  // 3 requests from the busy peer and 27 from others make the 30 allowed overall. The refused
  // fourth must not count, or the last of these 27 would be turned away.
  for (int i = 0; i < 27; ++i) others.push_back(RandomPeer());
  for (const peer::ID& p : others) EXPECT_TRUE(Accepted(*svc, p));
  const peer::ID late = RandomPeer();
  EXPECT_FALSE(Accepted(*svc, late)) << "the 31st overall";
  EXPECT_EQ(tracer_->Refusals(), (std::vector<std::string>{"rate limited", "rate limited"}));

  // Exactly one period is enough here, because the jitter is added only from the second period on.
  clock_.Advance(60s);
  ASSERT_TRUE(clock_.AwaitTimers(1, 10s)) << "the next period armed";
  // Both limits were reached before: the busy peer's own and the overall one that kept the late
  // peer out.
  EXPECT_TRUE(Accepted(*svc, busy));
  EXPECT_TRUE(Accepted(*svc, late));
}

TEST_F(AutoNATServiceTest, AFailedDialIsAnsweredOnlyAfterTheDialTimeout) {
  dialer_->fail = true;
  auto svc = NewService();
  const peer::ID p = RandomPeer();
  pb::Message_DialResponse answer;
  {
    // After the failed dial handleDial blocks until the manual clock reaches the limit, so it runs
    // in a task while this thread moves the clock. The answer is read only once that task has
    // finished.
    base::Task task([&](const base::Context&) {
      pb::Message_PeerInfo none;
      answer = svc->handleDial(p, Addr("/ip4/20.1.1.1/tcp/5000"), &none);
    });
    ASSERT_TRUE(clock_.AwaitTimers(1, 10s)) << "the dial's 15 s limit";
    // Confirms that the dial was really made; otherwise the silence checked next could just mean
    // that it had not begun.
    ASSERT_TRUE(base::testing::Eventually([&] { return dialer_->Dialled().size() == 1; }));
    // One nanosecond short of the limit. The 50 ms wait gives an answer sent too early the chance
    // to show up.
    clock_.Advance(15s - 1ns);
    EXPECT_FALSE(task.WaitFor(50ms)) << "answered before 15 s";
    clock_.Advance(1ns);
    ASSERT_TRUE(task.WaitFor(10s));
  }
  EXPECT_EQ(answer.status(), pb::Message::E_DIAL_ERROR);
  EXPECT_EQ(answer.statustext(), "dial failed");
  EXPECT_TRUE(dialer_->peers->Addrs(p).empty());
}

TEST_F(AutoNATServiceTest, ResetsComeFirstAfterExactlyThePeriodThenWithJitter) {
  auto svc = NewService();
  svc->Enable();
  ASSERT_TRUE(clock_.AwaitTimers(1, 10s));
  const peer::ID p = RandomPeer();
  // Uses up what is left of the peer's allowance, so that the next accepted request proves a
  // reset. The request that detects a reset counts as well, so later rounds add only two more.
  auto fill = [&] {
    while (Accepted(*svc, p)) {
    }
  };
  fill();
  clock_.Advance(60s - 1ns);
  EXPECT_FALSE(Accepted(*svc, p)) << "reset before 60 s";
  clock_.Advance(1ns);
  // The task clears the counts before it arms the next timer, so once a timer is pending again the
  // reset is complete.
  ASSERT_TRUE(clock_.AwaitTimers(1, 10s));
  EXPECT_TRUE(Accepted(*svc, p)) << "no reset at exactly 60 s";

  // Later resets, found to the millisecond: each gap between two observed resets.
  std::vector<base::Duration> gaps;
  base::Time last = clock_.Now();
  for (int round = 0; round < 4; ++round) {
    fill();
    // A reset cannot come sooner than 60 s after the last, so 59 s are skipped in one step and the
    // rest is walked in steps of 1 ms.
    clock_.Advance(59s);
    while (!Accepted(*svc, p)) {
      // The longest period is just under 60 + 15 = 75 s; giving up at 80 s keeps a missing reset
      // from looping forever.
      ASSERT_LT(clock_.Now() - last, 80s) << "no reset";
      clock_.Advance(1ms);
      // Lets a reset set off by this step finish before the loop asks again.
      ASSERT_TRUE(clock_.AwaitTimers(1, 10s));
    }
    gaps.push_back(clock_.Now() - last);
    last = clock_.Now();
  }
  for (base::Duration d : gaps) {
    // Either end of a gap may be noticed up to 1 ms late, so a gap can look that much shorter or
    // longer than the true 60 to 75 s.
    EXPECT_GE(d, 60s - 1ms);
    EXPECT_LT(d, 75s + 1ms);
  }
  // Four equal gaps would mean a constant delay. The seed is fixed, so the draws do not differ
  // from run to run.
  EXPECT_GT(std::set<base::Duration>(gaps.begin(), gaps.end()).size(), 1u) << "the jitter varies";
}

TEST_F(AutoNATServiceTest, EnableDisableAndCountersThatOutliveThem) {
  auto svc = NewService();
  const std::string proto(kProtocol);
  EXPECT_FALSE(h_.Serves(proto));
  svc->Enable();
  // A repeated Enable must not start a second reset task: the count of 0 pending timers after
  // Disable shows that none was left behind.
  svc->Enable();
  EXPECT_TRUE(h_.Serves(proto));
  ASSERT_TRUE(clock_.AwaitTimers(1, 10s));
  const peer::ID p = RandomPeer();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Accepted(*svc, p));

  svc->Disable();
  svc->Disable();
  EXPECT_FALSE(h_.Serves(proto));
  EXPECT_EQ(clock_.PendingTimers(), 0u) << "the reset task ended";
  // Switching the service off and on must not hand a peer a new allowance. Enabling starts a full
  // new period, and the old counts stand until it ends.
  svc->Enable();
  ASSERT_TRUE(clock_.AwaitTimers(1, 10s));
  EXPECT_FALSE(Accepted(*svc, p)) << "the counts survive a disable";
  clock_.Advance(60s);
  ASSERT_TRUE(clock_.AwaitTimers(1, 10s));
  EXPECT_TRUE(Accepted(*svc, p)) << "the reset clears them";

  EXPECT_TRUE(svc->Close().has_value());
  // Close may be repeated: the second call succeeds too, yet the dialer network is closed once.
  EXPECT_TRUE(svc->Close().has_value());
  EXPECT_FALSE(h_.Serves(proto));
  EXPECT_EQ(dialer_->closes, 1);
  svc->Enable();
  EXPECT_FALSE(h_.Serves(proto)) << "a closed service stays off";
}

TEST_F(AutoNATServiceTest, ACloseDuringADialBackFailsThatDialAndFreesNothingUnderIt) {
  dialer_->fail = true;
  auto svc = NewService();
  svc->Enable();
  // A copy of the handler, as Close removes the host's own. It also keeps the shared state alive
  // after the service is destroyed below.
  network::StreamHandler handler = h_.Handler(std::string(kProtocol));
  ASSERT_TRUE(handler);
  const peer::ID p = RandomPeer();
  auto s =
      std::make_shared<InboundStream>(p, Addr("/ip4/20.1.1.1/tcp/5000"), FramedDial(p), *dialer_);
  // The dial fails and the request then waits out the 15 s limit on a clock that this test does
  // not advance. Only the cancel in Close can end that wait, so the request has to run in its own
  // task.
  base::Task request([&](const base::Context&) { handler(s); });
  ASSERT_TRUE(base::testing::Eventually([&] { return dialer_->Dialled().size() == 1; }));
  EXPECT_TRUE(svc->Close().has_value());
  // Destroys the service while the request may still be running; the request must get by on the
  // state and dialer it holds.
  svc.reset();
  ASSERT_TRUE(request.WaitFor(10s)) << "the 15 s wait outlived the close";
  // The requester still gets a complete answer, the same as for an ordinary failed dial.
  auto answer = s->Answer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->dialresponse().status(), pb::Message::E_DIAL_ERROR);
  EXPECT_EQ(answer->dialresponse().statustext(), "dial failed");
  EXPECT_EQ(dialer_->closes, 1);
  EXPECT_EQ(tracer_->Outgoing(), (std::vector<int>{pb::Message::E_DIAL_ERROR}));
}

// proto2 reads a type number it cannot name as DIAL: such a request is refused unanswered, while
// a request without a type is the dial its default says.
TEST_F(AutoNATServiceTest, ARequestOfAnUnknownTypeIsRefusedNotDialled) {
  auto svc = NewService();
  svc->Enable();
  network::StreamHandler handler = h_.Handler(std::string(kProtocol));
  ASSERT_TRUE(handler);
  const peer::ID p = RandomPeer();
  pb::Message untyped = newDialMessage(p, {});
  untyped.mutable_dial()->mutable_peer()->add_addrs(
      base::AsString(Addr("/ip4/20.1.1.1/tcp/4001").Bytes()));
  // Removes the type, so that each row below decides by its prefix which type is sent, if any.
  untyped.clear_type();
  struct Case {
    const char* name;
    std::string body;
    bool answered;
  };
  // The prefix is field 1 as a varint, placed before a body that has no type of its own: 9 names
  // no type, 0 is DIAL. The s suffix matters, since a plain literal would end at the zero byte.
  const Case cases[] = {
      {"type 9", "\x08\x09"s + untyped.SerializeAsString(), false},
      {"no type", untyped.SerializeAsString(), true},
      {"DIAL", "\x08\x00"s + untyped.SerializeAsString(), true},
  };
  // All rows share one service and one peer; the two dials expected stay within the limit of 3.
  size_t dials = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Bytes framed;
    multiformats::AppendUvarint(framed, c.body.size());
    framed.insert(framed.end(), c.body.begin(), c.body.end());
    auto s = std::make_shared<InboundStream>(p, Addr("/ip4/20.1.1.1/tcp/5000"), framed, *dialer_);
    // Called directly, without a task: this dialer succeeds, so nothing waits on the clock.
    handler(s);
    if (c.answered) ++dials;
    // A running total, so the row with type 9 must leave it unchanged.
    EXPECT_EQ(dialer_->Dialled().size(), dials);
    const auto answer = s->Answer();
    ASSERT_EQ(answer.has_value(), c.answered);
    if (answer) {
      EXPECT_EQ(answer->type(), pb::Message::DIAL_RESPONSE);
    }
  }
  EXPECT_TRUE(svc->Close().has_value());
}

}  // namespace
}  // namespace p2p::autonat
