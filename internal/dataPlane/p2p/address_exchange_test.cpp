/*
 * Runs the exchange against a scripted host, with link and stage maps the tests can inspect and a
 * clock that moves when a test advances it. Inbound updates are passed straight to HandleStream,
 * while outbound streams are captured through ScriptNewStream. Because a started hole-punch task
 * waits on that clock, the stage read after HandleStream is the one Act stored. Whether an update
 * was acted on is judged from the stage, the log lines and the stream's counts of closes and
 * resets.
 */
#include "internal/dataPlane/p2p/address_exchange.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/task.h"
#include "internal/dataPlane/forwarding/plane_log.h"
#include "internal/dataPlane/p2p/testing/exchange_stream.h"
#include "internal/dataPlane/p2p/testing/hole_punch_fixture.h"
#include "internal/logger/testing/scoped_capture.h"
#include "p2p-stack/core/peer/testing/node_key.h"

namespace zerla::p2p {
namespace {

using namespace std::chrono_literals;
using ::p2p::multiaddr::Multiaddr;
using testing::ExchangeStream;

const base::WallTime kT0 = base::WallTime(std::chrono::hours(24 * 20000));
constexpr const char* kDirectUDP = "/ip4/198.51.100.7/udp/4001/quic-v1";
constexpr const char* kDirectTCP = "/ip4/198.51.100.7/tcp/4001";
// Contains udp but leads through a relay, so a check that looked for udp alone would wrongly take
// it as direct.
constexpr const char* kRelayed = "/ip4/192.0.2.50/udp/4001/quic-v1/p2p-circuit";

::p2p::peer::ID NewPeer() { return ::p2p::peer::testing::NewNodeKey().id; }

// Two relays let updates for one neighbour arrive from different senders. The neighbour p_ starts
// with a relayed link and no stage, the state in which Act accepts a first update.
class AddressExchangeTest : public ::testing::Test {
 protected:
  AddressExchangeTest() {
    f_.relays = {"/ip4/192.0.2.50/udp/4001/quic-v1/p2p/" + relay_.String(),
                 "/ip4/192.0.2.51/udp/4001/quic-v1/p2p/" + relay2_.String()};
    f_.links.Store(pid_, forwarding::LinkStatus{.Status = "relay"});
  }

  // An update from `from` naming the neighbour at the given ports.
  std::shared_ptr<ExchangeStream> Update(const ::p2p::peer::ID& from, const std::vector<int>& ports,
                                         bool stall = false) {
    std::string json = "{";
    // Keys follow the order of ports, and every key names pid_. A size above 1 means a key is
    // already there and a comma is due.
    for (int port : ports) {
      if (json.size() > 1) json += ",";
      json += fmt::format(R"("/ip4/198.51.100.7/udp/{}/quic-v1/p2p/{}":true)", port, pid_);
    }
    return std::make_shared<ExchangeStream>(from, json + "}", stall);
  }

  // Null when no stage is stored. Otherwise it is the stored pointer itself, so comparing two
  // results tells whether the stage was replaced.
  [[nodiscard]] std::shared_ptr<forwarding::HolePunchStages> Stage() const {
    auto s = f_.stages.Load(pid_);
    return s ? *s : nullptr;
  }

  testing::HolePunchFixture f_;
  const ::p2p::peer::ID relay_ = NewPeer();
  const ::p2p::peer::ID relay2_ = NewPeer();
  const ::p2p::peer::ID p_ = NewPeer();
  // Must stay below p_: members are initialised in the order of declaration.
  const std::string pid_ = p_.String();
};

TEST_F(AddressExchangeTest, SendsTheNeighboursThatLackADirectUDPLink) {
  logger::testing::ScopedCapture logs;
  // Only the first is reached directly over UDP with a record that says so.
  const ::p2p::peer::ID direct = NewPeer(), relayed = NewPeer(), tcp = NewPeer();
  // Drops the fixture's own neighbour, so that the three stored below are the whole link map.
  f_.links.Delete(pid_);
  f_.links.Store(direct.String(), {.Status = "direct"});
  f_.links.Store(relayed.String(), {.Status = "relay", .TunnelIP = "10.99.0.3"});
  // The record says direct but the connection is TCP, so this neighbour must still be sent.
  f_.links.Store(tcp.String(), {.Status = "direct", .TunnelIP = "10.99.0.4"});
  f_.host->Net().AddConn(direct, kDirectUDP, kT0);
  f_.host->Net().AddConn(relayed, kRelayed, kT0);
  f_.host->Net().AddConn(tcp, kDirectTCP, kT0);
  // The address put in here makes it visible that the send empties the stage.
  f_.stages.Store(direct.String(), std::make_shared<forwarding::HolePunchStages>(
                                       forwarding::HolePunchStages{.Addrs = {{"a", ""}}}));
  // The first address alone may be advertised. The others are TCP, loopback, one from the range of
  // the tunnel IPs used here, and one through a relay.
  f_.host->SetAddrs({*Multiaddr::Parse("/ip4/198.51.100.1/udp/4001/quic-v1"),
                     *Multiaddr::Parse("/ip4/198.51.100.1/tcp/4001"),
                     *Multiaddr::Parse("/ip4/127.0.0.1/udp/4001/quic-v1"),
                     *Multiaddr::Parse("/ip4/10.99.0.1/udp/4001/quic-v1"),
                     *Multiaddr::Parse("/ip4/192.0.2.50/udp/4001/quic-v1/p2p-circuit")});
  std::vector<std::shared_ptr<ExchangeStream>> opened;
  f_.host->ScriptNewStream([&](const ::p2p::peer::ID& to, const ::p2p::protocol::IDs& protos)
                               -> base::Result<std::shared_ptr<::p2p::network::Stream>> {
    EXPECT_EQ(to, relay_);
    EXPECT_EQ(protos, ::p2p::protocol::IDs{"/address-exchange/1.0.1"});
    opened.push_back(std::make_shared<ExchangeStream>(to, ""));
    return opened.back();
  });
  AddressExchange exchange(base::Background(), f_.Env());
  exchange.SendToRelay(base::Background(), relay_);

  ASSERT_EQ(opened.size(), 1u);
  ExchangeData want;
  want.Addrs = {{"/ip4/198.51.100.1/udp/4001/quic-v1", true}};
  want.NeighborPeerId = {{relayed.String(), *f_.links.Load(relayed.String())},
                         {tcp.String(), *f_.links.Load(tcp.String())}};
  EXPECT_EQ(opened[0]->Written(), want.MarshalJSON());
  EXPECT_EQ(opened[0]->WriteCloses(), 1);
  // The sender reads nothing back, since a relay answers on a stream of its own.
  EXPECT_EQ(opened[0]->Reads(), 0);
  EXPECT_TRUE((*f_.stages.Load(direct.String()))->Addrs.empty());
  EXPECT_EQ(logs.Count({"sent address data to relay peer", forwarding::ShortPeer(relay_),
                        "fn=udp_holepunch"}),
            1);

  // With the other two reached directly as well, nothing is sent.
  f_.links.Delete(relayed.String());
  // What remains is the neighbour reached directly over UDP, so the message would be empty and no
  // second stream may be opened.
  f_.links.Delete(tcp.String());
  exchange.SendToRelay(base::Background(), relay_);
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(logs.Count({"no peers in link status map require udp holepunching, skipping address "
                        "send to relay peer",
                        forwarding::ShortPeer(relay_)}),
            1);
}

TEST_F(AddressExchangeTest, ActsOnNewAddressesAndSkipsTheSameOnes) {
  logger::testing::ScopedCapture logs;
  auto exchange = std::make_shared<AddressExchange>(base::Background(), f_.Env());
  // The clock never moves: a started task waits for its first round.
  exchange->HandleStream(Update(relay_, {4001, 4002}));
  auto first = Stage();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Status);
  EXPECT_EQ(first->Addrs.size(), 2u);
  EXPECT_EQ(logs.Count({"no hole punch stage found for peer", forwarding::ShortPeer(p_)}), 1);

  // The same two addresses in another order, from the other relay, are no change. The equal
  // pointer shows that nothing was stored.
  exchange->HandleStream(Update(relay2_, {4002, 4001}));
  EXPECT_EQ(Stage(), first);
  EXPECT_EQ(logs.Count({"udp holepunch already in progress or direct connection established for "
                        "peer",
                        "status=true, addrsUpdate=false"}),
            1);

  exchange->HandleStream(Update(relay_, {4001, 4002, 4003}));
  auto second = Stage();
  EXPECT_NE(second, first);
  // Done is already closed when HandleStream returns, which shows that Act waited for the old task
  // before it stored the new stage.
  EXPECT_TRUE(first->Done->IsClosed()) << "the new task started before the old one ended";
  EXPECT_TRUE(first->Ctx.IsDone());
  EXPECT_TRUE(second->Status);
  EXPECT_FALSE(second->Ctx.IsDone());
  EXPECT_EQ(second->Addrs.size(), 3u);
  EXPECT_EQ(logs.Count({"status is true, address update is true, cancelling previous udp "
                        "holepunch for peer"}),
            1);
  // Destroying the exchange cancels and joins the running task, so its Done must be closed right
  // after.
  exchange.reset();
  EXPECT_TRUE(second->Done->IsClosed());
}

TEST_F(AddressExchangeTest, ADirectLinkIsActedOnOnlyWhenItsAddressesChanged) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> stage_addrs;
    bool started;
  };
  const std::string a1 = fmt::format("/ip4/198.51.100.7/udp/4001/quic-v1/p2p/{}", pid_);
  const Case cases[] = {
      {"stage emptied by the sender", {}, true},
      {"same addresses", {{a1, ""}}, false},
  };
  // Both stages start with Status false, so the comparison of addresses decides: none stored
  // against one received starts a run, while the same single key leaves Status false.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f_.links.Store(pid_, {.Status = "direct"});
    f_.stages.Store(pid_, std::make_shared<forwarding::HolePunchStages>(
                              forwarding::HolePunchStages{.Addrs = c.stage_addrs}));
    // Made anew for each case, so its destructor ends the task before the next case stores its
    // stage.
    AddressExchange exchange(base::Background(), f_.Env());
    exchange.HandleStream(Update(relay_, {4001}));
    EXPECT_EQ(Stage()->Status, c.started);
    EXPECT_EQ(Stage()->Addrs.size(), 1u);
  }
}

TEST_F(AddressExchangeTest, UpdatesThatNameNoUsableNeighbourChangeNothing) {
  logger::testing::ScopedCapture logs;
  const std::string known = fmt::format("/ip4/198.51.100.7/udp/4001/quic-v1/p2p/{}", pid_);
  const std::string stranger =
      fmt::format("/ip4/198.51.100.7/udp/4001/quic-v1/p2p/{}", NewPeer().String());
  // A null log means the update must leave no line at all: Act returns silently when the first key
  // names no peer.
  struct Case {
    const char* name;
    std::string body;
    const char* log;
  };
  const Case cases[] = {
      {"first key not a multiaddress", R"({"hello":1,")" + known + R"(":1})", nullptr},
      {"first key without p2p", R"({"/ip4/198.51.100.7/udp/4001/quic-v1":1,")" + known + R"(":1})",
       nullptr},
      {"a peer without a link record", R"({")" + stranger + R"(":1})",
       "no link status found for peer"},
      {"empty object", "{}", "failed to unmarshal address data from relay peer"},
      {"not JSON", "{{", "failed to unmarshal address data from relay peer"},
  };
  AddressExchange exchange(base::Background(), f_.Env());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture spans all cases, so each one is judged by what it adds to these counts.
    const int lines = static_cast<int>(logs.Lines().size());
    const int matching = c.log ? logs.Count({c.log}) : 0;
    auto s = std::make_shared<ExchangeStream>(relay_, c.body);
    exchange.HandleStream(s);
    // The known neighbour may stand second in the update, but it must not get a stage, because the
    // first key decides.
    EXPECT_FALSE(f_.stages.Load(pid_).has_value());
    // These bodies were read in full, so the stream is closed; resets are for peers and updates
    // that are refused.
    EXPECT_EQ(s->Closes(), 1);
    if (c.log) {
      EXPECT_EQ(logs.Count({c.log}), matching + 1) << logs.Text();
    } else {
      EXPECT_EQ(static_cast<int>(logs.Lines().size()), lines) << logs.Text();
    }
  }
}

TEST_F(AddressExchangeTest, RefusesStrangersOversizedUpdatesAndStalledReaders) {
  AddressExchange exchange(base::Background(), f_.Env());

  auto stranger = Update(NewPeer(), {4001});
  exchange.HandleStream(stranger);
  EXPECT_EQ(stranger->Resets(), 1);
  // The refusal comes before the first read, so a stranger's bytes are never taken in.
  EXPECT_EQ(stranger->Reads(), 0);
  EXPECT_EQ(exchange.RefusedPeers(), 1u);

  // Well-formed JSON from a real relay for a known neighbour, so size is the one reason to refuse
  // it: the value alone has 1048576 bytes against a limit of 65536.
  std::string huge = fmt::format(R"({{"/ip4/198.51.100.7/udp/4001/quic-v1/p2p/{}":")", pid_);
  huge.append(1 << 20, 'x');
  auto oversized = std::make_shared<ExchangeStream>(relay_, huge + "\"}");
  exchange.HandleStream(oversized);
  EXPECT_EQ(oversized->Resets(), 1);
  EXPECT_EQ(exchange.RefusedUpdates(), 1u);
  EXPECT_FALSE(f_.stages.Load(pid_).has_value());

  // One relay stops mid-update; another's update goes through meanwhile.
  auto stalled = Update(relay_, {4001}, /*stall=*/true);
  base::Task slow([&](const base::Context&) { exchange.HandleStream(stalled); });
  // Polls for up to 500 times 10 ms, 5 s of real time, and fails early if the reader returns
  // instead of stalling.
  for (int i = 0; i < 500 && !stalled->Stalling(); ++i) ASSERT_FALSE(slow.WaitFor(10ms));
  ASSERT_TRUE(stalled->Stalling());
  // Would block here if the stalled reader held addressExchangeMu, as the clock that could end
  // that read stands still.
  exchange.HandleStream(Update(relay2_, {4002}));
  ASSERT_TRUE(Stage());
  EXPECT_TRUE(Stage()->Status);
  EXPECT_FALSE(slow.IsFinished());
  // The task now waits for its first round: the read deadline is the timer to pass.
  f_.clock.Advance(10s);
  ASSERT_TRUE(slow.WaitFor(5s)) << "a stalled update is read for more than 10 s";
  EXPECT_EQ(stalled->Resets(), 2);  // by the deadline, then on refusal
  EXPECT_EQ(exchange.RefusedUpdates(), 2u);
  // Still the single address from port 4002: nothing of the stalled update reached the stage.
  EXPECT_EQ(Stage()->Addrs.size(), 1u);
}

TEST_F(AddressExchangeTest, RegistersTheHandlerAndSendsToUDPRelaysEveryPeriod) {
  logger::testing::ScopedCapture logs;
  // The second relay has a tcp address, so it gets no sender and must not appear in sent_to.
  f_.relays = {"/ip4/192.0.2.50/udp/4001/quic-v1/p2p/" + relay_.String(),
               "/ip4/192.0.2.51/tcp/4001/p2p/" + relay2_.String()};
  // Guards sent_to, which the sender task appends to while the test reads it.
  base::Mutex mu;
  std::vector<::p2p::peer::ID> sent_to;
  f_.host->ScriptNewStream(
      [&](const ::p2p::peer::ID& to,
          const ::p2p::protocol::IDs&) -> base::Result<std::shared_ptr<::p2p::network::Stream>> {
        std::lock_guard lock(mu);
        sent_to.push_back(to);
        return std::make_shared<ExchangeStream>(to, "");
      });
  auto sends = [&] {
    std::lock_guard lock(mu);
    return sent_to.size();
  };
  base::WaitGroup wg;
  // Declared outside the block because the run keeps a reference to it until the task is joined.
  const HolePunchEnv env = f_.Env();
  {
    base::Task run([&](const base::Context& ctx) { UDPHolePunchViaRelay(ctx, env, wg); });
    // The first send goes at once; the next waits for the period.
    for (int i = 0; i < 500 && sends() < 1; ++i) ASSERT_FALSE(run.WaitFor(10ms));
    EXPECT_EQ(sends(), 1u);
    ASSERT_TRUE(f_.host->Handler("/address-exchange/1.0.1"));
    // Equals kAddressSendPeriod. The sender creates its ticker before the first send, so once that
    // send was seen the ticker is armed and this advance cannot be missed.
    f_.clock.Advance(15s);
    for (int i = 0; i < 500 && sends() < 2; ++i) ASSERT_FALSE(run.WaitFor(10ms));
    EXPECT_EQ(sends(), 2u);
    run.Cancel();
    ASSERT_TRUE(run.WaitFor(5s));
  }
  std::lock_guard lock(mu);
  for (const auto& to : sent_to) EXPECT_EQ(to, relay_);
  EXPECT_EQ(logs.Count({"starting UDP hole punching via relay", "fn=udp_holepunch"}), 1);
  EXPECT_EQ(logs.Count({"Exiting udp holepunch"}), 1);
  // After the run, the handler still registered resets what arrives.
  auto late = Update(relay_, {4001});
  // The exchange died with the run, so the handler's weak pointer no longer locks and the stream
  // goes unread.
  f_.host->Handler("/address-exchange/1.0.1")(late);
  EXPECT_EQ(late->Resets(), 1);
  wg.Wait();  // left by the run
}

}  // namespace
}  // namespace zerla::p2p
