/*
 * Exercises the manager through its public calls on a manual clock, mostly with a recording trace
 * and reporter in place of real ones. The tests open connections and streams, attach them to
 * peers, protocols and services, then compare counters, scope names, error texts and recorded
 * events. Collection passes run when the clock is advanced, so a test decides when unused scopes
 * go. Many cases lower a single limit, so that it is clear which scope refuses. The last test
 * instead runs many threads against the manager's own trace and checks that the counters return to
 * zero.
 */
#include "p2p-stack/p2p/host/resource-manager/rcmgr.h"

#include <atomic>
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "p2p-stack/core/network/errors.h"
#include "p2p-stack/log/testing/log_capture.h"
#include "p2p-stack/p2p/host/resource-manager/errors.h"
#include "p2p-stack/p2p/host/resource-manager/testing/recording.h"

namespace p2p::resource_manager {
namespace {

using namespace std::chrono_literals;
using network::Direction;
using testing::RecordingReporter;
using testing::RecordingTrace;

constexpr const char* kPeerA = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
constexpr const char* kPeerB = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";

// The result is dereferenced without a check, so the text must be a valid address.
multiaddr::Multiaddr Addr(const std::string& text) { return *multiaddr::Multiaddr::Parse(text); }
peer::ID Peer(const char* text) { return *peer::Decode(text); }

// Returned by value, so a test can change single limits before it builds its Fixture.
ConcreteLimitConfig Defaults() { return DefaultScalingLimits().Scale(0, 0); }

// A manager on a manual clock with a recording trace and reporter.
struct Fixture {
  // With `own_trace` the manager keeps its own trace, which feeds the statistics.
  explicit Fixture(const ConcreteLimitConfig& cfg = Defaults(), std::vector<Option> extra = {},
                   bool own_trace = false) {
    std::vector<Option> opts = {WithClock(clock), WithMetricsReporter(reporter)};
    // Left out, start() finds no trace and makes its own with the statistics reporter attached.
    if (!own_trace) opts.push_back(WithTrace(trace));
    // Appended last, so an option of the test overrides the defaults above.
    opts.insert(opts.end(), extra.begin(), extra.end());
    auto made = NewResourceManager(NewFixedLimiter(cfg), opts);
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    rm = *made;
  }
  ~Fixture() { (void)rm->Close(); }

  // Runs one collection pass and waits until it is over (the next tick is armed after it).
  void Collect() {
    // The collector arms its timer on its own thread. Advancing the clock before that would pass
    // the 60 s without triggering anything.
    ASSERT_TRUE(clock.AwaitTimers(1, 5s));
    clock.Advance(60s);
    ASSERT_TRUE(clock.AwaitTimers(1, 5s));
  }
  std::shared_ptr<network::ConnManagementScope> Conn(const std::string& endpoint,
                                                     Direction dir = Direction::DirInbound) {
    auto c = rm->OpenConnection(dir, true, Addr(endpoint));
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    // Gives null after a recorded failure, so the helper itself does not read a missing value.
    return c ? *c : nullptr;
  }
  network::ScopeStat PeerStat(const peer::ID& p) {
    network::ScopeStat st;
    (void)rm->ViewPeer(p, [&](network::PeerScope& s) -> base::Result<void> {
      st = s.Stat();
      return {};
    });
    return st;
  }

  // Declared before `rm` and therefore destroyed after it; the manager keeps only a pointer to
  // this clock.
  base::ManualClock clock;
  std::shared_ptr<RecordingTrace> trace = std::make_shared<RecordingTrace>();
  std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
  std::shared_ptr<resourceManager> rm;
};

// The last captured line with `message`.
std::optional<log::Entry> EntryWith(const log::testing::LogCapture& logs,
                                    std::string_view message) {
  std::optional<log::Entry> found;
  for (const log::Entry& e : logs.Entries()) {
    if (e.message == message) found = e;
  }
  return found;
}

const std::string& NameOf(const std::shared_ptr<network::ConnManagementScope>& s) {
  // A cast to a reference throws on a mismatch, so a scope of the wrong type fails the test.
  return dynamic_cast<resourceScope&>(*s).ScopeName();
}

TEST(ResourceManagerTest, ConstructionAndInspection) {
  Fixture f;
  // Pins the order in start(): the trace begins first, and each system scope precedes the
  // transient scope that has it as an edge.
  EXPECT_THAT(f.trace->Events(),
              ::testing::ElementsAre("start", "create_scope system", "create_scope transient",
                                     "create_scope allowlistedSystem",
                                     "create_scope allowlistedTransient"));
  EXPECT_TRUE(f.rm->ListPeers().empty());
  EXPECT_EQ(f.rm->GetConnLimit(), Defaults().system.Conns);

  // An error from the trace's Start() must reach the caller of NewResourceManager unchanged.
  auto failing = std::make_shared<RecordingTrace>(base::Error("cannot open trace"));
  auto made = NewResourceManager(NewFixedLimiter(Defaults()), {WithTrace(failing)});
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().Message(), "cannot open trace");
  // An option that fails ends construction with its own error.
  auto refused = NewResourceManager(
      NewFixedLimiter(Defaults()),
      {[](resourceManager&) -> base::Result<void> { return std::unexpected(base::Error("no")); }});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "no");
}

TEST(ResourceManagerTest, NumberingAndEndpoints) {
  Fixture f;
  auto first = f.Conn("/ip4/192.0.2.7/tcp/1");
  EXPECT_EQ(NameOf(first), "conn-1");
  auto stream = f.rm->OpenStream(Peer(kPeerA), Direction::DirOutbound);
  ASSERT_TRUE(stream.has_value());
  // Still number 1 although a connection was opened before, as the two kinds have separate
  // counters.
  EXPECT_EQ(dynamic_cast<resourceScope&>(**stream).ScopeName(), "stream-1");

  std::vector<std::shared_ptr<network::ConnManagementScope>> held{first};
  // With `first` this makes eight connections from one address, the most its limit admits, so the
  // next one is refused.
  for (int i = 0; i < 7; ++i) held.push_back(f.Conn("/ip4/192.0.2.7/tcp/1"));
  // Drops the earlier AllowConn events, so the check for emptiness covers the refusal alone.
  f.reporter->Clear();
  auto refused = f.rm->OpenConnection(Direction::DirInbound, true, Addr("/ip4/192.0.2.7/tcp/1"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "connections per ip limit exceeded for /ip4/192.0.2.7/tcp/1");
  EXPECT_TRUE(f.reporter->Events().empty()) << "a per-subnet refusal is not reported";
  auto next = f.Conn("/ip4/192.0.2.8/tcp/1");
  // Eight connections took the numbers 1 to 8. Had the refused ninth used one, this would be
  // conn-10.
  EXPECT_EQ(NameOf(next), "conn-9") << "the refusal used no number";
  next->Done();
  // The same address that was just refused gets in, because this call passes no IP on to the
  // limiter.
  auto no_ip = f.rm->OpenConnectionNoIP(Direction::DirInbound, true, Addr("/ip4/192.0.2.7/tcp/1"));
  ASSERT_TRUE(no_ip.has_value()) << "not counted by the per-subnet limiter";
  (*no_ip)->Done();

  // DNS and circuit endpoints skip the per-subnet limiter; a zone is skipped to its address.
  for (int i = 0; i < 9; ++i) {
    auto dns = f.rm->OpenConnection(Direction::DirOutbound, false, Addr("/dns4/example.com/tcp/1"));
    ASSERT_TRUE(dns.has_value()) << i;
    (*dns)->Done();
    auto relayed = f.rm->OpenConnection(Direction::DirOutbound, false,
                                        Addr(std::string("/p2p/") + kPeerA + "/p2p-circuit"));
    ASSERT_TRUE(relayed.has_value()) << i;
    (*relayed)->Done();
  }
  // Eight zoned connections fill the allowance. The unzoned fe80::2 is then refused, which it
  // would not be had the zone hidden the address from the limiter.
  for (int i = 0; i < 8; ++i) held.push_back(f.Conn("/ip6zone/eth0/ip6/fe80::1/udp/1"));
  EXPECT_FALSE(
      f.rm->OpenConnection(Direction::DirOutbound, true, Addr("/ip6/fe80::2/udp/1")).has_value())
      << "the zoned address counted under fe80::/56";
  for (auto& c : held) c->Done();
  // Covers both groups in `held`, and with them the file descriptors they were charged for.
  EXPECT_EQ(f.rm->system()->Stat().NumConnsInbound, 0);
  EXPECT_EQ(f.rm->system()->Stat().NumFD, 0);
}

// A peer that fills a /48 and keeps trying new /56s in it, round after round, must leave the
// per-subnet table as empty as it found it once its connections are closed.
TEST(ResourceManagerTest, RefusedAndClosedConnectionsLeaveNoSubnetEntries) {
  ConcreteLimitConfig cfg = Defaults();
  // Raises the scope limits far above the numbers used here, so that any refusal comes from the
  // per-subnet limiter.
  for (BaseLimit* l : {&cfg.system, &cfg.transient}) {
    l->Conns = l->ConnsOutbound = l->FD = 100000;
  }
  Fixture f(cfg);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::shared_ptr<network::ConnManagementScope>> held;
    for (int net = 0; net < 8; ++net) {
      for (int host = 1; host <= 8; ++host) {
        // The host byte moves within a /56 and `net` picks the /56: net 3 and host 5 give
        // 2001:db8:0:300::5. Eight nets with eight hosts make 64 connections, which fill their
        // common /48.
        held.push_back(f.Conn(fmt::format("/ip6/2001:db8:0:{:x}00::{}/udp/1", net, host),
                              Direction::DirOutbound));
      }
    }
    // Each of these 248 attempts names a /56 without a connection of its own, so it is the full
    // /48 that refuses it.
    for (int net = 8; net < 256; ++net) {
      ASSERT_FALSE(f.rm->OpenConnection(Direction::DirOutbound, true,
                                        Addr(fmt::format("/ip6/2001:db8:0:{:x}00::1/udp/1", net)))
                       .has_value());
    }
    // Nine entries and no more: a refused attempt must not leave its new /56 behind in the table.
    EXPECT_EQ(f.rm->connLimits().subnetEntries(), 8u + 1u) << "eight /56 and their /48";
    for (auto& c : held) c->Done();
    // Checked in each round, so a leftover would show in the round that caused it.
    EXPECT_EQ(f.rm->connLimits().subnetEntries(), 0u);
  }
}

TEST(ResourceManagerTest, AllowlistedRetryUsesTwoNumbers) {
  ConcreteLimitConfig cfg = Defaults();
  // One inbound slot in the transient scope, taken by `a`, makes the ordinary scopes refuse what
  // follows.
  cfg.transient.ConnsInbound = 1;
  Fixture f(cfg);
  auto a = f.Conn("/ip4/10.0.0.1/tcp/1");
  // Added after the manager has started: the allowlist is consulted again at each refused opening.
  ASSERT_TRUE(f.rm->GetAllowlist().Add(Addr("/ip4/10.0.0.0/ipcidr/8")).has_value());
  f.reporter->Clear();
  auto b = f.Conn("/ip4/10.0.0.2/tcp/1");
  // The ordinary attempt was conn-2 and was refused; the allowlisted retry took the next number.
  EXPECT_EQ(NameOf(b), "conn-3");
  EXPECT_EQ(f.rm->allowlistedSystem()->Stat().NumConnsInbound, 1);
  // Still only `a`: the refused first attempt left no charge in the ordinary system scope.
  EXPECT_EQ(f.rm->system()->Stat().NumConnsInbound, 1);
  // One event for the whole call, without a BlockConn for the attempt that failed first.
  EXPECT_THAT(f.reporter->Events(), ::testing::ElementsAre("AllowConn Inbound true"));

  auto refused = f.rm->OpenConnection(Direction::DirInbound, true, Addr("/ip4/192.0.2.1/tcp/1"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "conn-4: transient: cannot reserve inbound connection: resource limit exceeded");
  EXPECT_EQ(f.reporter->Count("BlockConn Inbound true"), 1u);
  b->Done();
  a->Done();
  EXPECT_EQ(f.rm->allowlistedSystem()->Stat().NumConnsInbound, 0);
}

TEST(ResourceManagerTest, AllowlistNetworksGetPrefixLimits) {
  // Runs as an option, that is before start() reads the allowlist to set the prefix limits.
  Fixture f(Defaults(), {[](resourceManager& r) {
              return r.GetAllowlist().Add(Addr("/ip4/192.0.2.0/ipcidr/24"));
            }});
  std::vector<std::shared_ptr<network::ConnManagementScope>> held;
  for (int i = 0; i < 9; ++i) held.push_back(f.Conn("/ip4/192.0.2.7/tcp/1"));
  // The nine are in the ordinary system scope: its limits were not reached, so the allowlisted
  // scopes were not needed.
  EXPECT_EQ(f.rm->system()->Stat().NumConnsInbound, 9)
      << "the /24 shares the allowlisted system's allowance instead of 8 per address";
  for (auto& c : held) c->Done();
}

TEST(ResourceManagerTest, StreamAttachment) {
  Fixture f;
  const peer::ID p = Peer(kPeerA);
  auto stream = f.rm->OpenStream(p, Direction::DirOutbound);
  ASSERT_TRUE(stream.has_value());
  auto s = *stream;
  // A stream has to be attached to a protocol before it can be attached to a service.
  base::Result<void> early = s->SetService("svc");
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().Message(), "stream scope not attached to a protocol");

  EXPECT_EQ(f.rm->transient()->Stat().NumStreamsOutbound, 1);
  ASSERT_TRUE(s->SetProtocol("/p/1").has_value());
  // Attaching moves the stream out of the transient scope, while the system scope goes on counting
  // it once.
  EXPECT_EQ(f.rm->transient()->Stat().NumStreamsOutbound, 0);
  EXPECT_EQ(f.rm->system()->Stat().NumStreamsOutbound, 1);
  EXPECT_EQ(s->ProtocolScope()->Stat().NumStreamsOutbound, 1);
  EXPECT_EQ(s->ProtocolScope()->Protocol(), "/p/1");
  // The charge also goes to a sub-scope for this protocol and peer, which can have a limit of its
  // own.
  EXPECT_EQ(f.trace->Count("add_stream protocol:/p/1.peer:" + p.String()), 1u);
  base::Result<void> again = s->SetProtocol("/p/2");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "stream scope already attached to a protocol");

  ASSERT_TRUE(s->SetService("svc").has_value());
  EXPECT_EQ(s->ServiceScope()->Stat().NumStreamsOutbound, 1);
  EXPECT_EQ(f.rm->system()->Stat().NumStreamsOutbound, 1);
  EXPECT_EQ(s->SetService("svc").error().Message(), "stream scope already attached to a service");
  ASSERT_TRUE(s->ReserveMemory(1000, 128).has_value());
  // Memory reserved on the stream is charged to its peer as well.
  EXPECT_EQ(f.PeerStat(p).Memory, 1000);
  s->Done();
  const ResourceManagerStat st = f.rm->Stat();
  EXPECT_EQ(st.System.NumStreamsOutbound, 0);
  EXPECT_EQ(st.System.Memory, 0);
  // The at() calls also show that the scopes outlive the stream: no collection pass has run, so
  // the entries are still in their tables.
  EXPECT_EQ(st.Services.at("svc").NumStreamsOutbound, 0);
  EXPECT_EQ(st.Protocols.at("/p/1").Memory, 0);
  EXPECT_EQ(f.rm->ListServices(), std::vector<std::string>{"svc"});
  EXPECT_EQ(f.reporter->Count("AllowProtocol /p/1"), 1u);
  EXPECT_EQ(f.reporter->Count("AllowService svc"), 1u);
}

TEST(ResourceManagerTest, RefusalsLeaveNoCharge) {
  ConcreteLimitConfig cfg = Defaults();
  // A limit of zero refuses the first stream, and the error names the stream and then the scope
  // that refused.
  cfg.transient.StreamsOutbound = 0;
  Fixture f(cfg);
  const peer::ID p = Peer(kPeerA);
  auto refused = f.rm->OpenStream(p, Direction::DirOutbound);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "stream-1: transient: cannot reserve outbound stream: resource limit exceeded");
  // The peer must end up uncharged too, although it was the transient scope that refused.
  EXPECT_EQ(f.PeerStat(p).NumStreamsOutbound, 0);
  EXPECT_EQ(f.rm->system()->Stat().NumStreamsOutbound, 0);
  EXPECT_EQ(f.reporter->Count("BlockStream " + p.String() + " Outbound"), 1u);

  // Only the protocol-peer sub-scope refuses.
  ConcreteLimitConfig sub = Defaults();
  // Leaves the protocol's and the peer's own limits alone, so opening succeeds and the refusal
  // comes only when the protocol is set.
  sub.protocolPeerDefault.StreamsInbound = 0;
  Fixture g(sub);
  auto s = g.rm->OpenStream(p, Direction::DirInbound);
  ASSERT_TRUE(s.has_value());
  base::Result<void> attach = (*s)->SetProtocol("/p");
  ASSERT_FALSE(attach.has_value());
  EXPECT_EQ(attach.error().Message(),
            "protocol:/p.peer:" + p.String() +
                ": cannot reserve inbound stream: resource limit exceeded");
  EXPECT_EQ(g.reporter->Count("BlockProtocolPeer /p " + p.String()), 1u);
  // The protocol scope was created by the attempt and stays in the table, but its charge is zero.
  EXPECT_EQ(g.rm->Stat().Protocols.at("/p").NumStreamsInbound, 0);
  // A failed attachment leaves the stream where it was, still to be ended with Done().
  EXPECT_EQ(g.rm->transient()->Stat().NumStreamsInbound, 1) << "still in the transient scope";
  EXPECT_EQ((*s)->ProtocolScope(), nullptr);
  (*s)->Done();
  EXPECT_EQ(g.rm->transient()->Stat().NumStreamsInbound, 0);
  EXPECT_EQ(g.PeerStat(p).NumStreamsInbound, 0);
}

TEST(ResourceManagerTest, SetPeerOfAllowlistedConnection) {
  ConcreteLimitConfig cfg = Defaults();
  // `first` takes the only inbound slot of the ordinary system scope, so the connections after it
  // need the allowlist.
  cfg.system.ConnsInbound = 1;
  Fixture f(cfg);
  auto first = f.Conn("/ip4/192.0.2.1/tcp/1");
  const std::string bound = std::string("/ip4/10.0.0.0/ipcidr/8/p2p/") + kPeerA;
  ASSERT_TRUE(f.rm->GetAllowlist().Add(Addr(bound)).has_value());

  // Admitted for its peer: stays in the allowlisted system scope.
  auto kept = f.Conn("/ip4/10.0.0.5/tcp/1");
  ASSERT_TRUE(kept->SetPeer(Peer(kPeerA)).has_value());
  EXPECT_EQ(f.rm->allowlistedSystem()->Stat().NumConnsInbound, 1);
  EXPECT_EQ(f.rm->allowlistedTransient()->Stat().NumConnsInbound, 0);
  EXPECT_EQ(f.PeerStat(Peer(kPeerA)).NumConnsInbound, 1);
  EXPECT_EQ(kept->PeerScope()->Peer(), Peer(kPeerA));
  EXPECT_EQ(kept->SetPeer(Peer(kPeerA)).error().Message(),
            "connection scope already attached to a peer");

  // Another peer is not admitted: the move to the full ordinary system scope fails.
  auto moved = f.Conn("/ip4/10.0.0.6/tcp/1");
  base::Result<void> failed = moved->SetPeer(Peer(kPeerB));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(),
            "system: cannot reserve inbound connection: resource limit exceeded");
  // The ordinary counts are those of `first` and the allowlisted one is that of `kept`. The
  // connection that failed to move is in neither.
  EXPECT_EQ(f.rm->system()->Stat().NumConnsInbound, 1);
  EXPECT_EQ(f.rm->transient()->Stat().NumConnsInbound, 1);
  EXPECT_EQ(f.rm->allowlistedSystem()->Stat().NumConnsInbound, 1);
  EXPECT_EQ(f.rm->allowlistedTransient()->Stat().NumConnsInbound, 0);
  EXPECT_EQ(f.PeerStat(Peer(kPeerB)).NumConnsInbound, 0);
  EXPECT_EQ(moved->PeerScope(), nullptr);
  moved->Done();
  EXPECT_EQ(f.rm->system()->Stat().NumConnsInbound, 1) << "a failed move is charged nowhere";

  // With room in the ordinary scopes the move succeeds.
  first->Done();
  // Opening takes the system slot that `first` gave back, so this connection is in the ordinary
  // scopes already and SetPeer releases its transient charge.
  auto ok = f.Conn("/ip4/10.0.0.7/tcp/1");
  ASSERT_TRUE(ok->SetPeer(Peer(kPeerB)).has_value());
  EXPECT_EQ(f.rm->system()->Stat().NumConnsInbound, 1);
  EXPECT_EQ(f.rm->transient()->Stat().NumConnsInbound, 0);
  EXPECT_EQ(f.rm->allowlistedSystem()->Stat().NumConnsInbound, 1);
  // One, since the failed attempt with the same peer must not be reported as allowed.
  EXPECT_EQ(f.reporter->Count("AllowPeer " + Peer(kPeerB).String()), 1u);
  ok->Done();
  kept->Done();
  EXPECT_EQ(f.rm->system()->Stat().NumConnsInbound, 0);
  EXPECT_EQ(f.rm->allowlistedSystem()->Stat().NumConnsInbound, 0);
  EXPECT_EQ(f.PeerStat(Peer(kPeerA)).NumConnsInbound, 0);
}

TEST(ResourceManagerTest, Collection) {
  Fixture f;
  const peer::ID a = Peer(kPeerA);
  const peer::ID b = Peer(kPeerB);
  // Reserved on the peer scope itself, without a stream or connection that would give it back.
  ASSERT_TRUE(f.rm->ViewPeer(a, [](network::PeerScope& s) { return s.ReserveMemory(10, 255); })
                  .has_value());
  (void)f.rm->ViewPeer(b, [](network::PeerScope& s) -> base::Result<void> {
    // Setting a limit by hand makes the peer sticky; collecting the scope would lose that limit.
    dynamic_cast<resourceScope&>(s).SetLimit(std::make_shared<BaseLimit>(1, 1, 1, 1, 1, 1, 1, 1));
    return {};
  });
  auto stream = f.rm->OpenStream(a, Direction::DirInbound);
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE((*stream)->SetProtocol("/p").has_value());
  // The list follows the order of the keys; min and max spare the test from knowing which peer
  // sorts first.
  EXPECT_EQ(f.rm->ListPeers(), (std::vector<peer::ID>{std::min(a, b), std::max(a, b)}));

  f.Collect();
  EXPECT_EQ(f.rm->ListPeers().size(), 2u) << "a stream keeps its peer and protocol";
  (*stream)->Done();
  f.Collect();
  // Peer `a` goes although ten bytes are still reserved on it, while `b` stays because of its
  // limit.
  EXPECT_EQ(f.rm->ListPeers(), std::vector<peer::ID>{b}) << "memory alone does not keep a scope";
  EXPECT_TRUE(f.rm->ListProtocols().empty());
  // The ten bytes come back through the Done() that gc() calls before it erases the scope.
  EXPECT_EQ(f.rm->system()->Stat().Memory, 0) << "a collected scope gives back what it held";
  f.Collect();
  EXPECT_EQ(f.rm->ListPeers(), std::vector<peer::ID>{b}) << "a peer with a set limit stays";

  auto conn = f.Conn("/ip4/192.0.2.1/tcp/1");
  ASSERT_TRUE(f.rm->Close().has_value());
  ASSERT_TRUE(f.rm->Close().has_value());
  // The second Close() finds no collector and must not close the trace again.
  EXPECT_EQ(f.trace->Count("close"), 1u);
  // The connection was opened before Close(), which ends the collection and the trace but not the
  // scopes.
  ASSERT_TRUE(conn->ReserveMemory(100, 255).has_value()) << "scopes stay usable after Close";
  conn->Done();
}

TEST(ResourceManagerTest, RefusalLogs) {
  Fixture f;
  auto conn = f.Conn("/ip4/192.0.2.1/tcp/1");
  auto span = conn->BeginSpan();
  ASSERT_TRUE(span.has_value());
  // Ends the owner while its span is still open; a reservation on the span then has to fail.
  conn->Done();
  base::Result<void> closed = (*span)->ReserveMemory(1, 255);
  ASSERT_FALSE(closed.has_value());
  // The text names the span first and then the closed owner, and the sentinel error can still be
  // recognised beneath both.
  EXPECT_EQ(closed.error().Message(), "conn-1.span-1: conn-1: resource scope closed");
  EXPECT_TRUE(closed.error().Is(network::ErrResourceScopeClosed));
  const auto fields = logValuesMemoryLimit("conn-1.span-1", "", {}, closed.error());
  std::vector<std::string> keys;
  for (const auto& [k, v] : fields) keys.push_back(k);
  // The edge is given as empty and is left out of the fields.
  EXPECT_THAT(keys, ::testing::ElementsAre("scope", "stat", "error"));
  (*span)->Done();

  // The closed owner logs nothing of its own: the span's line is what tells of the refusal.
  {
    auto owner = f.Conn("/ip4/192.0.2.1/tcp/1");
    auto orphan = owner->BeginSpan();
    ASSERT_TRUE(orphan.has_value());
    owner->Done();
    // Starts capturing only now, so the lines found belong to the reservation below.
    log::testing::LogCapture span_logs;
    ASSERT_FALSE((*orphan)->ReserveMemory(1, 255).has_value());
    const auto line = EntryWith(span_logs, "blocked memory reservation from constraining edge");
    ASSERT_TRUE(line.has_value());
    // The second connection of the same manager, hence conn-2, while span numbers begin at 1 again
    // in each owner.
    EXPECT_EQ(line->fields.at(0), (log::Field{"scope", "conn-2.span-1"}));
    EXPECT_EQ(line->fields.at(1), (log::Field{"edge", "conn-2"}));
    (*orphan)->Done();
  }

  log::testing::LogCapture logs;
  ConcreteLimitConfig cfg = Defaults();
  // Only the system scope refuses here, so the log line must name it as the edge.
  cfg.system.StreamsOutbound = 0;
  Fixture g(cfg);
  ASSERT_FALSE(g.rm->OpenStream(Peer(kPeerA), Direction::DirOutbound).has_value());
  const auto edge = EntryWith(logs, "blocked stream from constraining edge");
  ASSERT_TRUE(edge.has_value());
  EXPECT_EQ(edge->fields.at(1), (log::Field{"edge", "system"}));
  EXPECT_EQ(edge->fields.at(2), (log::Field{"direction", "Outbound"}));
}

TEST(ResourceManagerTest, ScopeNameTests) {
  EXPECT_TRUE(IsConnScope("conn-7"));
  EXPECT_FALSE(IsConnScope("conn-7.span-1"));
  EXPECT_EQ(PeerStrInScopeName("peer:abc"), "abc");
  // A span of a peer scope is not the peer scope itself and must give no peer.
  EXPECT_EQ(PeerStrInScopeName("peer:abc.span-2"), "");
  // The peer must stand at the start of the name; a service's per-peer sub-scope does not count.
  EXPECT_EQ(PeerStrInScopeName("service:x.peer:abc"), "");
  EXPECT_EQ(ParseProtocolScopeName("protocol:/ipfs/id/1.0.0"), "/ipfs/id/1.0.0");
  EXPECT_EQ(ParseProtocolScopeName("protocol:/p.peer:abc"), "");
  EXPECT_EQ(ParseProtocolScopeName("protocol:/p.span-1"), "");
}

// Many threads open, attach, charge and end streams and connections while collection passes
// run, with the manager's own trace and statistics; every counter must come back to zero (and
// the ThreadSanitizer build finds no race).
TEST(ResourceManagerTest, ConcurrentUseEndsAtZero) {
  Fixture f(Defaults(), {}, /*own_trace=*/true);
  const peer::ID peers[] = {Peer(kPeerA), Peer(kPeerB)};
  constexpr int kThreads = 16;
  // 625 rounds for each of the 16 threads, 10000 in total.
  constexpr int kRounds = 10000 / kThreads;
  std::atomic<bool> stop{false};
  std::thread collector([&] {
    while (!stop.load()) {
      // Each advance releases one collection pass, so scopes are collected while the workers look
      // them up. The bounded wait lets the loop return to its test of `stop`.
      if (f.clock.AwaitTimers(1, 5s)) f.clock.Advance(60s);
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Neighbouring threads use different peers in the same round, and each thread alternates,
        // so both peers are shared by all workers.
        const peer::ID& p = peers[(t + i) % 2];
        const Direction dir = i % 2 ? Direction::DirInbound : Direction::DirOutbound;
        // A refusal is no failure here. Whatever the limits decide, only the final balance is
        // checked.
        auto s = f.rm->OpenStream(p, dir);
        if (s) {
          (void)(*s)->SetProtocol(i % 3 ? "/a" : "/b");
          // Odd rounds only, so streams end both with and without a service.
          if (i % 2) (void)(*s)->SetService("svc");
          (void)(*s)->ReserveMemory(100, 128);
          if (auto span = (*s)->BeginSpan()) {
            (void)(*span)->ReserveMemory(10, 255);
            (*span)->Done();
          }
          (*s)->Done();
        }
        // The thread number is the second byte and each connection is closed before the next, so
        // an address holds one at a time.
        auto c = f.rm->OpenConnection(dir, i % 2 == 0,
                                      Addr(fmt::format("/ip4/10.{}.{}.1/tcp/1", t, i % 200)));
        if (c) {
          (void)(*c)->SetPeer(p);
          (void)(*c)->ReserveMemory(1000, 152);
          (*c)->Done();
        }
      }
    });
  }
  // The workers finish first and the collector is stopped after them, so passes can go on up to
  // the last round.
  for (auto& w : workers) w.join();
  stop = true;
  collector.join();
  const ResourceManagerStat st = f.rm->Stat();
  const auto zero = [](const network::ScopeStat& s) {
    return s.NumStreamsInbound == 0 && s.NumStreamsOutbound == 0 && s.NumConnsInbound == 0 &&
           s.NumConnsOutbound == 0 && s.NumFD == 0 && s.Memory == 0;
  };
  EXPECT_TRUE(zero(st.System));
  EXPECT_TRUE(zero(st.Transient));
  // Passes may have removed protocols and peers by now; the loops check whichever scopes are left.
  for (const auto& [k, s] : st.Services) EXPECT_TRUE(zero(s)) << k;
  for (const auto& [k, s] : st.Protocols) EXPECT_TRUE(zero(s)) << k;
  for (const auto& [k, s] : st.Peers) EXPECT_TRUE(zero(s)) << k;
}

}  // namespace
}  // namespace p2p::resource_manager
