// The relay client between blank hosts over loopback QUIC, with the relay test node as relay R,
// P as the reserved peer and A as the dialer.
#include "p2p-stack/p2p/protocol/circuitv2/client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <map>
#include <memory>

#include "base/chan.h"
#include "base/full_io.h"
#include "base/random.h"
#include "base/task.h"
#include "base/testing/eventually.h"
#include "p2p-stack/core/network/context.h"
#include "p2p-stack/core/network/errors.h"
#include "p2p-stack/p2p/host/blank/blank.h"
#include "p2p-stack/p2p/muxer/yamux/transport.h"
#include "p2p-stack/p2p/net/connmgr/testing/fake_conn.h"
#include "p2p-stack/p2p/net/swarm/testing/loopback_swarm.h"
#include "p2p-stack/p2p/net/upgrader/upgrader.h"
#include "p2p-stack/p2p/protocol/circuitv2/client/reservation.h"
#include "p2p-stack/p2p/protocol/circuitv2/delimited.h"
#include "p2p-stack/p2p/protocol/circuitv2/testing/relay_node.h"
#include "p2p-stack/p2p/security/noise/transport.h"

namespace p2p::client {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace pb = ::circuit::pb;

// An upper bound, not an expected duration. Both fixtures build their context with it when the
// test starts, and waits for something that must happen take it too, so that a hang becomes a
// failure.
constexpr base::Duration kWatchdog = 10s;
constexpr const char* kEcho = "/test/echo/1.0.0";

// Keeps the tags the client sets; counts how often a tag was set.
class RecordingConnManager final : public connmgr::ConnManager {
 public:
  // Gives nullopt both for a peer without an entry and for a known peer without this tag. The
  // second case arises after UntagPeer, which erases the tag but leaves the peer's inner map in
  // place.
  [[nodiscard]] std::optional<int> Tag(const peer::ID& p, const std::string& tag) const {
    std::lock_guard lock(mu_);
    auto peer = tags_.find(p);
    if (peer == tags_.end()) return std::nullopt;
    auto it = peer->second.find(tag);
    return it == peer->second.end() ? std::nullopt : std::optional(it->second);
  }
  // Counts calls to TagPeer, not tags present: setting the same value again adds one, and
  // UntagPeer takes nothing off. Tests can thus tell one tagging from two that leave the same map
  // behind.
  [[nodiscard]] int TagCalls() const {
    std::lock_guard lock(mu_);
    return tagCalls_;
  }

  base::Result<void> CheckLimit(const connmgr::GetConnLimiter&) override { return {}; }
  base::Result<void> Close() override { return {}; }
  std::optional<connmgr::TagInfo> GetTagInfo(const peer::ID&) override { return std::nullopt; }
  bool IsProtected(const peer::ID&, const std::string&) override { return false; }
  std::shared_ptr<network::Notifiee> Notifee() override {
    return std::make_shared<network::NoopNotifiee>();
  }
  void Protect(const peer::ID&, const std::string&) override {}
  void TagPeer(const peer::ID& p, const std::string& tag, int value) override {
    std::lock_guard lock(mu_);
    tags_[p][tag] = value;
    ++tagCalls_;
  }
  void TrimOpenConns(const base::Context&) override {}
  bool Unprotect(const peer::ID&, const std::string&) override { return false; }
  void UntagPeer(const peer::ID& p, const std::string& tag) override {
    std::lock_guard lock(mu_);
    tags_[p].erase(tag);
  }
  // Changes nothing, like the other stubs here: a tag set this way would show neither in Tag nor
  // in TagCalls.
  void UpsertTag(const peer::ID&, const std::string&, const std::function<int(int)>&) override {}

 private:
  // Guards the map and the counter together, since the client may tag from a thread other than the
  // test's. It is mutable so that the const readers can lock it.
  mutable base::Mutex mu_;
  std::map<peer::ID, std::map<std::string, int>> tags_;
  int tagCalls_ = 0;
};

// Members are destroyed in reverse order, so the client goes before the upgrader and the host, and
// the swarm goes last. The client stays null for Kind::kRelay.
struct Node {
  std::unique_ptr<swarm::testing::LoopbackSwarm> net;
  // Created with the node, before the host, because MakeNode puts this same object into the host's
  // config. What the client tags through the host can then be read back here.
  std::shared_ptr<RecordingConnManager> cmgr = std::make_shared<RecordingConnManager>();
  std::shared_ptr<blank::BlankHost> host;
  std::shared_ptr<network::Upgrader> up;
  std::shared_ptr<Client> client;

  [[nodiscard]] const peer::ID& ID() const { return net->id; }
};

// How a node takes circuits: not at all (the relay), with the circuit transport on its swarm, or
// with only the stop handler on the given clock, so that no listener takes what it offers.
enum class Kind { kRelay, kTransport, kStopOnly };

// The clock reaches nothing but the circuit client; swarm and host are built without it, and
// kRelay ignores it. A clock passed in must outlive the node.
Node MakeNode(Kind kind, base::Clock* clock = &base::RealClock()) {
  Node n;
  n.net = swarm::testing::NewLoopbackSwarm().value();
  n.host = blank::NewBlankHost(n.net->swarm, {[&](blank::config& c) { c.cmgr = n.cmgr; }});
  auto secure = noise::New(noise::kID, n.net->key, {}).value();
  n.up = upgrader::New({secure}, {{yamux::kID, yamux::DefaultTransport()}}, std::nullopt, nullptr,
                       nullptr)
             .value();
  if (kind == Kind::kTransport) {
    n.client = AddTransport(n.host, n.up, {.clock = clock}).value();
  } else if (kind == Kind::kStopOnly) {
    // New and Start without AddTransport: the stop handler runs, but the swarm does not know the
    // client as a transport and so does not accept from it. Circuits wait until a test calls
    // Accept itself.
    n.client = New(n.host, n.up, {.clock = clock});
    n.client->Start();
  }
  return n;
}

multiaddr::Multiaddr Addr(const std::string& text) {
  return multiaddr::Multiaddr::Parse(text).value();
}

// Protobuf bytes fields are std::string in C++, so the binary form is copied by iterator range; a
// zero byte inside it does not cut it short.
std::string Bytes(const multiaddr::Multiaddr& a) {
  base::Bytes b = a.Bytes();
  return {b.begin(), b.end()};
}

std::string IDBytes(const peer::ID& p) { return {p.Bytes().begin(), p.Bytes().end()}; }

class RelayClientTest : public ::testing::Test {
 protected:
  // The networks close before the relay node, so that it has nothing left to pipe when it goes.
  ~RelayClientTest() override {
    for (Node* n : {&a_, &p_, &r_}) std::ignore = n->net->swarm->Close();
  }

  // "<relay address>/p2p/<R>/p2p-circuit".
  multiaddr::Multiaddr CircuitTo(const std::string& suffix = "") const {
    // The suffix is appended as it is and must begin with "/" when it isn't empty. What stands
    // after p2p-circuit belongs to the target, what stands before it to the relay.
    return Addr(fmt::format("{}/p2p/{}/p2p-circuit{}", r_.net->Info().Addrs.at(0).String(),
                            r_.ID().String(), suffix));
  }
  // P holds a reservation with R.
  void ReserveP() {
    // ASSERT returns from this helper alone: if the reservation fails the test is marked failed,
    // but its body runs on.
    auto rsvp = Reserve(ctx_, *p_.host, r_.net->Info());
    ASSERT_TRUE(rsvp.has_value()) << rsvp.error();
  }

  // Starts counting when the fixture is built, so one deadline covers the connecting, reserving
  // and dialing of a whole test.
  std::pair<base::Context, base::CancelFunc> watchdog_ =
      base::WithTimeout(base::Background(), kWatchdog);
  base::Context ctx_ = watchdog_.first;
  Node r_ = MakeNode(Kind::kRelay);
  Node p_ = MakeNode(Kind::kTransport);
  Node a_ = MakeNode(Kind::kTransport);
  // Declared last because it is built from r_'s host and key, and therefore destroyed first among
  // the members. The fixture's destructor body runs before that, so the relay node still exists
  // while the networks close.
  circuitv2::testing::RelayNode relay_{r_.host, r_.net->key};
};

TEST_F(RelayClientTest, ReserveReadsTheRelaysAnswer) {
  // The expiry travels as whole Unix seconds. Without the floor the fraction would be lost on the
  // way and the equality checks on Expiration below would fail.
  const base::WallTime expire =
      std::chrono::floor<std::chrono::seconds>(base::RealClock().WallNow() + std::chrono::hours(2));
  const base::WallTime past =
      std::chrono::floor<std::chrono::seconds>(base::RealClock().WallNow() - std::chrono::hours(1));
  pb::Limit limit;
  limit.set_duration(120);
  limit.set_data(131072);
  const multiaddr::Multiaddr relay_addr = Addr("/ip4/192.0.2.1/udp/4001/quic-v1");

  struct Case {
    const char* name;
    // What R answers in this case. Fields left out keep the script's defaults, so each case names
    // just what departs from a good reservation.
    circuitv2::testing::ReserveScript script;
    // Failure expected: its status and its reason.
    std::optional<pb::Status> status;
    std::string reason;
  };
  // Two kinds of failure are told apart: a refusal passes on the relay's own status, while an
  // answer P cannot accept is reported as MALFORMED_MESSAGE. A bad address is no failure: of the
  // two sent in that case, one comes back.
  const Case cases[] = {
      {"voucher, addresses and no limit", {.expire = expire}, std::nullopt, ""},
      {"no voucher", {.expire = expire, .voucher = false}, std::nullopt, ""},
      {"limit", {.expire = expire, .limit = limit}, std::nullopt, ""},
      {"an unparsable address is skipped",
       {.expire = expire, .addrs = std::vector<std::string>{"\xff\xff", Bytes(relay_addr)}},
       std::nullopt,
       ""},
      {"voucher for another peer",
       {.expire = expire, .voucherPeer = a_.ID()},
       pb::MALFORMED_MESSAGE,
       fmt::format("invalid voucher peer id: expected {}, got {}", p_.ID().String(),
                   a_.ID().String())},
      {"voucher of another relay",
       {.expire = expire, .voucherSigner = a_.net->key},
       pb::MALFORMED_MESSAGE,
       fmt::format("invalid voucher relay id: expected {}, got {}", r_.ID().String(),
                   a_.ID().String())},
      {"expiry in the past",
       {.expire = past},
       pb::MALFORMED_MESSAGE,
       "received reservation with expiration date in the past: " + FormatTime(past)},
      {"refused",
       {.refuse = pb::RESERVATION_REFUSED},
       pb::RESERVATION_REFUSED,
       "reservation failed"},
      {"not a status message",
       {.replyType = pb::HopMessage::CONNECT},
       pb::MALFORMED_MESSAGE,
       "unexpected relay response: not a status message (1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay_.SetReserve(c.script);
    auto got = Reserve(ctx_, *p_.host, r_.net->Info());
    if (c.status) {
      ASSERT_FALSE(got.has_value());
      // The checks on status and reason need the typed error, so a failure of another type has to
      // stop the test here, before the pointer is used.
      const auto* rerr = got.error().As<ReservationError>();
      ASSERT_NE(rerr, nullptr) << got.error();
      EXPECT_EQ(rerr->Status, *c.status);
      EXPECT_EQ(rerr->Reason, c.reason);
      // The full text ends in "err: none" because these failures come from what the relay answered
      // and have no underlying error. ReservationErrorTest covers the form with a cause.
      EXPECT_EQ(got.error().Message(),
                fmt::format("reservation error: status: {} reason: {} err: none",
                            pb::Status_Name(*c.status), c.reason));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->Expiration, expire);
    // When the script sends addresses, the unparsable one must be gone and relay_addr remain; when
    // it sends none of its own, R's host addresses are expected.
    const std::vector<multiaddr::Multiaddr> want_addrs =
        c.script.addrs ? std::vector{relay_addr} : r_.host->Addrs();
    EXPECT_EQ(got->Addrs, want_addrs);
    if (c.script.voucher) {
      ASSERT_TRUE(got->Voucher.has_value());
      EXPECT_EQ(got->Voucher->Relay, r_.ID());
      EXPECT_EQ(got->Voucher->Peer, p_.ID());
      EXPECT_EQ(got->Voucher->Expiration, expire);
    } else {
      EXPECT_FALSE(got->Voucher.has_value());
    }
    // The scripted 120 is in seconds and reads back as 2min. A reservation without a limit gives
    // zero for both duration and data.
    EXPECT_EQ(got->LimitDuration, c.script.limit ? base::Duration(2min) : base::Duration{});
    EXPECT_EQ(got->LimitData, c.script.limit ? 131072u : 0u);
  }
}

TEST(ReservationErrorTest, TextStatusAndCause) {
  base::Error cause("stream reset");
  // The cause shows up twice: as text after "err:" and as an error object that Cause returns and
  // Is can match.
  base::Error with = NewReservationError(pb::CONNECTION_FAILED, "failed to open stream", cause);
  EXPECT_EQ(with.Message(),
            "reservation error: status: CONNECTION_FAILED reason: failed to open stream err: "
            "stream reset");
  ASSERT_NE(with.Cause(), nullptr);
  EXPECT_TRUE(with.Cause()->Is(cause));
  // A status outside the table prints as an empty name.
  base::Error unknown = NewReservationError(static_cast<pb::Status>(7), "reservation failed");
  EXPECT_EQ(unknown.Message(), "reservation error: status:  reason: reservation failed err: none");
  EXPECT_EQ(unknown.Cause(), nullptr);
  // The number survives although no name exists for it, so a caller can still see which status the
  // relay sent.
  EXPECT_EQ(unknown.As<ReservationError>()->Status, 7);
}

TEST(ReservationErrorTest, TimesShowFractionOffsetAndZone) {
  // 250ms must print as ".25", with the trailing zero dropped, and a whole second must print no
  // dot at all. The patterns accept any offset and zone name, so the result does not hang on the
  // time zone of the machine.
  const base::WallTime t = base::WallTime(std::chrono::seconds(1700000000)) + 250ms;
  EXPECT_THAT(FormatTime(t),
              ::testing::MatchesRegex(R"(20[0-9-]{8} [0-9:]{8}\.25 [+-][0-9]{4} [A-Za-z0-9+-]+)"));
  EXPECT_THAT(FormatTime(t - 250ms), ::testing::MatchesRegex(R"([0-9-]{10} [0-9:]{8} [+-].*)"));
}

TEST_F(RelayClientTest, DialThroughTheRelayGivesALimitedCircuit) {
  ReserveP();
  pb::Limit limit;
  limit.set_duration(120);
  limit.set_data(131072);
  // This limit is what makes both ends report Limited further down.
  // ConnectNamesTheTargetAndTheAddressAfterTheCircuit dials without one and gets an unmarked
  // circuit.
  relay_.SetConnect({.limit = limit});
  // Echoes until Read fails, end of stream included, then closes its write side. That half-close
  // is what lets the dialer see end of stream after the last echoed byte.
  p_.host->SetStreamHandler(kEcho, [](std::shared_ptr<network::Stream> s) {
    std::vector<uint8_t> buf(16 * 1024);
    while (true) {
      auto n = s->Read(buf);
      if (!n) break;
      if (!base::WriteFull(*s, std::span<const uint8_t>(buf).first(*n))) return;
    }
    std::ignore = s->CloseWrite();
  });
  base::Chan<std::shared_ptr<network::Conn>> inbound(4);
  auto notifiee = std::make_shared<network::NotifyBundle>();
  notifiee->ConnectedF = [&](network::Network&, const std::shared_ptr<network::Conn>& c) {
    // TryPush does not wait for room, so the callback cannot hold up the swarm that calls it.
    std::ignore = inbound.TryPush(c);
  };
  // Registered after ReserveP, when P already has its connection to R, so the first connection
  // popped from the channel is A's circuit.
  p_.net->swarm->Notify(notifiee);

  // The circuit address is the one address given for P, which leaves the swarm no direct way to
  // it.
  ASSERT_TRUE(a_.host->Connect(ctx_, {p_.ID(), {CircuitTo()}}).has_value());

  ASSERT_TRUE(relay_.AwaitConnects(1, kWatchdog));
  pb::HopMessage connect = relay_.Connects().at(0);
  EXPECT_EQ(connect.peer().id(), IDBytes(p_.ID()));
  EXPECT_EQ(connect.peer().addrs_size(), 0);

  auto conns = a_.net->swarm->ConnsToPeer(p_.ID());
  ASSERT_EQ(conns.size(), 1u);
  network::ConnStats stat = conns[0]->Stat();
  EXPECT_TRUE(stat.Stats.Limited);
  // any_cast throws unless the stored type matches exactly: a base::Duration here and a uint64_t
  // for the data limit, as StatFromLimit stores them.
  EXPECT_EQ(std::any_cast<base::Duration>(stat.Stats.Extra.at(std::string(statLimitDuration))),
            base::Duration(2min));
  EXPECT_EQ(std::any_cast<uint64_t>(stat.Stats.Extra.at(std::string(statLimitData))), 131072u);
  EXPECT_EQ(stat.Stats.Direction, network::Direction::DirOutbound);
  EXPECT_EQ(conns[0]->ConnState().Transport, "p2p-circuit");
  // Security and multiplexer stay empty in the reported state even though the nodes' upgrader is
  // built with noise and yamux.
  EXPECT_EQ(conns[0]->ConnState().Security, "");
  EXPECT_EQ(conns[0]->ConnState().StreamMultiplexer, "");
  EXPECT_EQ(a_.net->swarm->Connectedness(p_.ID()), network::Connectedness::Limited);
  // The connection offers the datagram interface, so the cast succeeds; it is the send that fails.
  // Callers therefore cannot take a non-null result as proof that datagrams work.
  std::shared_ptr<network::DatagramCapableConn> datagrams = network::AsDatagramCapable(conns[0]);
  ASSERT_NE(datagrams, nullptr);
  auto datagram = datagrams->SendDatagram(base::Bytes{1, 2, 3});
  ASSERT_FALSE(datagram.has_value());
  EXPECT_EQ(datagram.error().Message(), "underlying transport does not support datagrams");

  auto in = inbound.Pop(ctx_);
  ASSERT_TRUE(in.has_value()) << in.error();
  EXPECT_EQ((*in)->RemotePeer(), a_.ID());
  // P sees R under an address the test does not fix in advance, so just the part naming R and the
  // circuit is matched.
  EXPECT_THAT((*in)->RemoteMultiaddr().String(),
              HasSubstr(fmt::format("/p2p/{}/p2p-circuit", r_.ID().String())));
  EXPECT_TRUE((*in)->Stat().Stats.Limited);
  EXPECT_EQ((*in)->Stat().Stats.Direction, network::Direction::DirInbound);

  // libp2p does not open streams over a limited connection by default; the context has to allow
  // it, and the circuit is the sole connection to P.
  auto s = a_.host->NewStream(network::WithAllowLimitedConn(ctx_, "test"), p_.ID(), {kEcho});
  ASSERT_TRUE(s.has_value()) << s.error();
  // 1 MiB is eight times the 131072 bytes of the scripted limit and still passes whole: in this
  // test the limit is announced and reported, not enforced.
  base::Bytes sent(1 << 20);
  base::SecureRandom(sent);
  base::Result<void> wrote;
  base::Bytes got(sent.size());
  {
    // The writing runs beside the reading because P echoes while data still arrives. Writing the
    // full 1 MiB first could block both sides once the buffers in between are full. The block ends
    // the task before wrote is read.
    base::Task writer([&](const base::Context&) {
      wrote = base::WriteFull(**s, sent);
      std::ignore = (*s)->CloseWrite();
    });
    ASSERT_TRUE(base::ReadFull(**s, got).has_value());
  }
  ASSERT_TRUE(wrote.has_value()) << wrote.error();
  EXPECT_EQ(got, sent);
  // One more read after the last expected byte shows that nothing extra was echoed: it must give
  // end of stream, not data and not a reset.
  uint8_t extra = 0;
  auto end = (*s)->Read(std::span(&extra, 1));
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(base::kEOF)) << end.error();
  // The callback refers to the local channel, so it is taken off while the channel still exists.
  p_.net->swarm->StopNotify(notifiee);
}

TEST_F(RelayClientTest, ConnectNamesTheTargetAndTheAddressAfterTheCircuit) {
  ReserveP();
  struct Case {
    const char* name;
    std::string suffix;
    std::vector<std::string> addrs;
  };
  const Case cases[] = {
      {"no address", "", {}},
      {"one address",
       "/ip4/198.51.100.7/udp/4001/quic-v1",
       {Bytes(Addr("/ip4/198.51.100.7/udp/4001/quic-v1"))}},
  };
  // The relay's record of CONNECTs grows over the cases. The first case waits for 1 and reads
  // index 0, the second waits for 2 and reads index 1.
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Dials on the client rather than through the host, so the swarm cannot answer with a
    // connection it already has and each case sends its own CONNECT.
    auto conn = a_.client->Dial(ctx_, CircuitTo(c.suffix), p_.ID());
    ASSERT_TRUE(conn.has_value()) << conn.error();
    ASSERT_TRUE(relay_.AwaitConnects(++seen, kWatchdog));
    pb::HopMessage connect = relay_.Connects().at(seen - 1);
    EXPECT_EQ(connect.type(), pb::HopMessage::CONNECT);
    EXPECT_EQ(connect.peer().id(), IDBytes(p_.ID()));
    EXPECT_EQ(
        std::vector<std::string>(connect.peer().addrs().begin(), connect.peer().addrs().end()),
        c.addrs);
    EXPECT_EQ((*conn)->RemotePeer(), p_.ID());
    // Without a limit from the relay the circuit is not marked limited.
    EXPECT_FALSE(std::dynamic_pointer_cast<network::ConnStat>(*conn)->Stat().Stats.Limited);
    std::ignore = (*conn)->Close();
  }
}

TEST_F(RelayClientTest, DialErrorsNameTheAddress) {
  const std::string p = p_.ID().String();
  struct Case {
    std::string addr;
    std::string error;
  };
  // Each address lacks one thing a relay dial needs: the p2p-circuit component, a relay in front
  // of it, or the relay's /p2p id. The first and third are refused by their form, so nothing has
  // to listen there.
  const Case cases[] = {
      {"/ip4/127.0.0.1/udp/1/quic-v1", "/ip4/127.0.0.1/udp/1/quic-v1 is not a relay address"},
      {"/p2p-circuit/p2p/" + p,
       "can't dial a p2p-circuit without specifying a relay: /p2p-circuit/p2p/" + p},
      {"/ip4/127.0.0.1/udp/1/quic-v1/p2p-circuit",
       "error parsing relay multiaddr '/ip4/127.0.0.1/udp/1/quic-v1': invalid p2p multiaddr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    auto got = a_.client->Dial(ctx_, Addr(c.addr), p_.ID());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

TEST_F(RelayClientTest, RelayProtocolErrorsOfTheConnectExchange) {
  ReserveP();
  struct Case {
    const char* name;
    circuitv2::testing::ConnectScript script;
    const char* error;
  };
  const Case cases[] = {
      {"not a status message",
       {.replyType = pb::HopMessage::RESERVE},
       "unexpected relay response; not a status message (0)"},
      {"refused",
       {.refuse = pb::PERMISSION_DENIED},
       "error opening relay circuit: PERMISSION_DENIED (202)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay_.SetConnect(c.script);
    auto got = a_.client->Dial(ctx_, CircuitTo(), p_.ID());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
    // The type matters beyond the text: ConcurrentDialTest sees a relayError in the first dial
    // turn into the "protocol error" message for the dial waiting on it.
    EXPECT_TRUE(got.error().IsA<relayError>());
  }
  // TagCalls is checked instead of Tag because a tag set and then taken back would leave no trace
  // in Tag.
  EXPECT_EQ(a_.cmgr->TagCalls(), 0) << "a refused circuit is never counted";
}

TEST_F(RelayClientTest, TransportAndListenerFaces) {
  EXPECT_TRUE(a_.client->CanDial(CircuitTo()));
  EXPECT_TRUE(a_.client->CanDial(Addr("/p2p-circuit")));
  EXPECT_FALSE(a_.client->CanDial(Addr("/ip4/127.0.0.1/udp/1/quic-v1")));
  EXPECT_EQ(a_.client->Protocols(), std::vector<int>{290});
  EXPECT_TRUE(a_.client->Proxy());
  EXPECT_TRUE(a_.client->SkipResolve(ctx_, CircuitTo()));
  network::NetAddr addr = a_.client->Addr();
  EXPECT_EQ(addr.Network, "libp2p-circuit-relay");
  // The same relay[remote-relay] form that NetAddr builds for a connection, with "any" in both
  // places since a listener has no particular peer.
  EXPECT_EQ(addr.Address, "relay[any-any]");
  EXPECT_EQ(a_.client->Multiaddr().String(), "/p2p-circuit");
  auto listen = a_.client->Listen(Addr("/ip4/127.0.0.1/udp/1/quic-v1"));
  ASSERT_FALSE(listen.has_value());
  // The swarm lists the circuit listener under its own address.
  auto listening = a_.net->swarm->ListenAddresses();
  EXPECT_NE(std::find(listening.begin(), listening.end(), Addr("/p2p-circuit")), listening.end());
}

// A network that cannot take transports, with the peerstore a host needs.
class PlainNetwork final : public connmgr::testing::NoNetwork {
 public:
  // Takes the peerstore and id of a real node, so the host built on it has a consistent identity.
  // The peerstore is shared with that node, not copied.
  explicit PlainNetwork(const swarm::testing::LoopbackSwarm& node)
      : peers_(node.peers), id_(node.id) {}
  std::shared_ptr<peerstore::Peerstore> Peerstore() const override { return peers_; }
  peer::ID LocalPeer() const override { return id_; }

 private:
  std::shared_ptr<peerstore::Peerstore> peers_;
  peer::ID id_;
};

TEST_F(RelayClientTest, AddTransportNeedsATransportNetwork) {
  // R's node is used because it has no circuit transport; the failure can then come just from the
  // kind of network.
  auto h = blank::NewBlankHost(std::make_shared<PlainNetwork>(*r_.net));
  ASSERT_TRUE(h);
  auto added = AddTransport(h, r_.up);
  ASSERT_FALSE(added.has_value());
  EXPECT_THAT(added.error().Message(), ::testing::EndsWith(" is not a transport network"));
  // A second circuit transport on one swarm is refused by the swarm.
  auto again = AddTransport(a_.host, a_.up);
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().Message(),
              ::testing::StartsWith("error adding circuit transport: transports already "
                                    "registered for protocol(s): p2p-circuit"));
}

struct ConcurrentCase {
  const char* name;
  std::optional<pb::Status> refuse;
  const char* first_error;  // nullptr: the first dial succeeds
  // Set in both cases: a dial that waited gets an error even when the first one connected, and is
  // not handed the first dial's connection.
  const char* second_error;
};

class ConcurrentDialTest : public RelayClientTest,
                           public ::testing::WithParamInterface<ConcurrentCase> {};

TEST_P(ConcurrentDialTest, SecondDialWaitsForTheFirst) {
  const ConcurrentCase& c = GetParam();
  ReserveP();
  // With hold the relay records the CONNECT but keeps its answer back until Release, which leaves
  // the first dial under way for as long as the test needs.
  relay_.SetConnect({.refuse = c.refuse, .hold = true});
  base::Result<std::shared_ptr<network::CapableConn>> first, second;
  {
    base::Task t1(
        [&](const base::Context&) { first = a_.client->Dial(ctx_, CircuitTo(), p_.ID()); });
    // The second dial starts once the first has reached the relay. Without this wait either task
    // could become the active dial, and the expected errors would be swapped at random.
    ASSERT_TRUE(relay_.AwaitConnects(1, kWatchdog));
    base::Task t2(
        [&](const base::Context&) { second = a_.client->Dial(ctx_, CircuitTo(), p_.ID()); });
    // The relay is released after the second dial is seen waiting. Released earlier, the first
    // could finish before the second looked, and the second would then open a hop stream of its
    // own.
    EXPECT_TRUE(
        base::testing::Eventually([&] { return a_.client->dialWaiters(p_.ID()) != 0; }, kWatchdog));
    ASSERT_EQ(a_.client->dialWaiters(p_.ID()), 1);
    relay_.Release();
    ASSERT_TRUE(t1.WaitFor(kWatchdog));
    ASSERT_TRUE(t2.WaitFor(kWatchdog));
  }
  EXPECT_EQ(relay_.Connects().size(), 1u) << "one hop stream for both dials";
  if (c.first_error) {
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().Message(), c.first_error);
    EXPECT_TRUE(first.error().IsA<relayError>());
  } else {
    ASSERT_TRUE(first.has_value()) << first.error();
    std::ignore = (*first)->Close();
  }
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), c.second_error);
}

// The case name becomes part of the test name, where googletest allows no spaces or dashes and
// needs each name to be unique.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ConcurrentDialTest,
    ::testing::Values(
        ConcurrentCase{"refused", pb::NO_RESERVATION,
                       "error opening relay circuit: NO_RESERVATION (204)",
                       "concurrent active dial through the same relay failed with a protocol "
                       "error"},
        ConcurrentCase{"connected", std::nullopt, nullptr, "concurrent active dial succeeded"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayClientTest, TwoCircuitsOverOneRelayTagItOnce) {
  ReserveP();
  auto one = a_.client->Dial(ctx_, CircuitTo(), p_.ID());
  ASSERT_TRUE(one.has_value()) << one.error();
  auto two = a_.client->Dial(ctx_, CircuitTo(), p_.ID());
  ASSERT_TRUE(two.has_value()) << two.error();
  EXPECT_EQ(a_.cmgr->Tag(r_.ID(), kHopTagName), kHopTagValue);
  // Two circuits but a single TagPeer call: the second merely adds to the client's count for this
  // relay. The tag then outlives the first Close and goes with the second, the last circuit.
  EXPECT_EQ(a_.cmgr->TagCalls(), 1);

  std::ignore = (*one)->Close();
  std::ignore = (*one)->Close();  // a second close takes nothing more back
  EXPECT_EQ(a_.cmgr->Tag(r_.ID(), kHopTagName), kHopTagValue);
  std::ignore = (*two)->Close();
  EXPECT_EQ(a_.cmgr->Tag(r_.ID(), kHopTagName), std::nullopt);
}

// P takes circuits only through its stop handler, on a manual clock; nothing accepts unless the
// test does.
class StopHandlerTest : public ::testing::Test {
 protected:
  // As in RelayClientTest.
  ~StopHandlerTest() override {
    for (Node* n : {&p_, &r_}) std::ignore = n->net->swarm->Close();
  }

  // R needs a connection to P before it can open stop streams to it. No reservation is made, since
  // these tests send the stop request directly.
  void SetUp() override { ASSERT_TRUE(r_.host->Connect(ctx_, p_.net->Info()).has_value()); }

  // A valid request in its smallest form, with neither addresses nor a limit; tests spoil or
  // extend the copy they get.
  pb::StopMessage ConnectFrom(const peer::ID& src) const {
    pb::StopMessage req;
    req.set_type(pb::StopMessage::CONNECT);
    req.mutable_peer()->set_id(IDBytes(src));
    return req;
  }

  std::pair<base::Context, base::CancelFunc> watchdog_ =
      base::WithTimeout(base::Background(), kWatchdog);
  base::Context ctx_ = watchdog_.first;
  // Declared before p_, which keeps a pointer to it, so it is built earlier and destroyed later.
  base::ManualClock clock_;
  Node r_ = MakeNode(Kind::kRelay);
  Node p_ = MakeNode(Kind::kStopOnly, &clock_);
  // Just an id here, not a node: the swarm it comes from is gone once this line is done. The stop
  // handler needs nothing more of the source peer than its id.
  const peer::ID a_ = swarm::testing::NewLoopbackSwarm(false).value()->id;
  circuitv2::testing::RelayNode relay_{r_.host, r_.net->key};
};

TEST_F(StopHandlerTest, RefusalsCarryTheirStatus) {
  pb::StopMessage status;
  status.set_type(pb::StopMessage::STATUS);
  pb::StopMessage no_peer;
  no_peer.set_type(pb::StopMessage::CONNECT);
  pb::StopMessage bad_peer = ConnectFrom(a_);
  bad_peer.mutable_peer()->set_id("not a multihash");
  pb::StopMessage too_large = ConnectFrom(a_);
  // A single address of kMaxMessageSize bytes already puts the message over the limit, as the peer
  // id and the field headers come on top.
  too_large.mutable_peer()->add_addrs(std::string(circuitv2::kMaxMessageSize, 'x'));
  struct Case {
    const char* name;
    pb::StopMessage req;
    pb::Status want;
  };
  const Case cases[] = {
      {"not a connect", status, pb::UNEXPECTED_MESSAGE},
      {"connect without peer", no_peer, pb::MALFORMED_MESSAGE},
      {"connect with an invalid peer", bad_peer, pb::MALFORMED_MESSAGE},
      {"request too large to read", too_large, pb::MALFORMED_MESSAGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = relay_.Stop(ctx_, p_.ID(), c.req);
    // A refused request must still be answered with a status; a stream that is merely reset would
    // fail here.
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->type(), pb::StopMessage::STATUS);
    EXPECT_EQ(reply->status(), c.want);
  }
}

TEST_F(StopHandlerTest, ConnectNobodyTakesIsRefusedAfterTenSeconds) {
  base::Result<pb::StopMessage> reply;
  {
    base::Task stop(
        [&](const base::Context&) { reply = relay_.Stop(ctx_, p_.ID(), ConnectFrom(a_)); });
    // Waits until the handler has armed its timer. If the clock moved earlier, the ten seconds
    // would be counted from the later time and the advances below would fall short.
    ASSERT_TRUE(clock_.AwaitTimers(1, kWatchdog));
    // Brackets the limit: at 9.999 s there must be no answer, and the last millisecond must bring
    // it. The 50ms in between are real time, giving a premature answer the chance to arrive.
    clock_.Advance(10s - 1ms);
    EXPECT_FALSE(stop.WaitFor(50ms)) << "answered before the hand-over time ran out";
    clock_.Advance(1ms);
    ASSERT_TRUE(stop.WaitFor(kWatchdog));
  }
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status(), pb::CONNECTION_FAILED);
}

TEST_F(StopHandlerTest, AcceptTakesTheCircuitAndAnswersOk) {
  pb::StopMessage req = ConnectFrom(a_);
  // Sets a duration and leaves the data limit out. The circuit still counts as limited, and its
  // data limit reads 0.
  req.mutable_limit()->set_duration(120);
  base::Result<pb::StopMessage> reply;
  base::Result<std::shared_ptr<network::RawConn>> accepted;
  {
    // Stop waits for P's answer, and that comes once Accept has taken the circuit, so the two
    // calls must run side by side.
    base::Task stop([&](const base::Context&) { reply = relay_.Stop(ctx_, p_.ID(), req); });
    accepted = p_.client->Accept();
    ASSERT_TRUE(stop.WaitFor(kWatchdog));
  }
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status(), pb::OK);
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  auto* conn = dynamic_cast<Conn*>(accepted->get());
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->RemoteAddr().Network, "libp2p-circuit-relay");
  EXPECT_EQ(conn->RemoteAddr().Address, fmt::format("relay[{}-{}]", a_.String(), r_.ID().String()));
  // RemoteMultiaddr is built on the address P sees R under, so the expected text is taken from P's
  // own connection to R.
  const multiaddr::Multiaddr relay_side =
      p_.net->swarm->ConnsToPeer(r_.ID()).at(0)->RemoteMultiaddr();
  EXPECT_EQ(conn->RemoteMultiaddr().String(),
            fmt::format("{}/p2p/{}/p2p-circuit", relay_side.String(), r_.ID().String()));
  EXPECT_EQ(conn->LocalAddr().Network, "udp4");
  EXPECT_TRUE(conn->Stat().Stats.Limited);
  EXPECT_EQ(
      std::any_cast<base::Duration>(conn->Stat().Stats.Extra.at(std::string(statLimitDuration))),
      base::Duration(2min));
  EXPECT_EQ(std::any_cast<uint64_t>(conn->Stat().Stats.Extra.at(std::string(statLimitData))), 0u);
  // The accepting side tags the relay just as the dialing side does, and closing its one circuit
  // takes the tag off again.
  EXPECT_EQ(p_.cmgr->Tag(r_.ID(), kHopTagName), kHopTagValue);
  std::ignore = conn->Close();
  EXPECT_EQ(p_.cmgr->Tag(r_.ID(), kHopTagName), std::nullopt);

  // Once closed, the listener gives "listener closed" and nothing waits for it.
  std::ignore = p_.client->Close();
  auto after = p_.client->Accept();
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().Is(network::ErrListenerClosed));
}

}  // namespace
}  // namespace p2p::client
