/*
 * Drives a host built by NewHost against fakes and checks what shows from outside: the order in
 * which services start and close, what a refused construction leaves behind, the events on the
 * bus, the resets of inbound streams and when Connect dials. The fakes of AllServices write into
 * one CallLog, so the order across services can be compared as a single list. ListenNetwork stands
 * in for the network: it hands scripted streams to the host through Deliver, counts dials and
 * records the addresses stored. One test needs no host and works on streamWrapper directly.
 */
#include "p2p-stack/p2p/host/basic/basic_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/testing/eventually.h"
#include "p2p-stack/core/network/context.h"
#include "p2p-stack/log/testing/log_capture.h"
#include "p2p-stack/p2p/host/basic/stream_wrapper.h"
#include "p2p-stack/p2p/host/basic/testing/fakes.h"
#include "p2p-stack/p2p/host/basic/testing/host_peer.h"
#include "p2p-stack/p2p/host/basic/testing/listen_network.h"
#include "p2p-stack/p2p/host/basic/testing/scripted_stream.h"
#include "p2p-stack/p2p/multistream/multistream.h"

namespace p2p::basic {
namespace {

using namespace std::chrono_literals;
using testing::Addr;
using testing::CallLog;
using ::testing::ElementsAre;
using testing::FakeIDService;
using ::testing::HasSubstr;
using testing::ListenNetwork;
using testing::ScriptedStream;

// Bounds the waits for events, so that a missing event fails the test instead of hanging it.
constexpr base::Duration kWatchdog = 10s;

// Options whose every service is a fake that logs into `log`.
HostOpts AllServices(CallLog& log, base::Result<void> autonatv2_start = {}) {
  // The factories below keep `log` by reference, so the log has to outlive the host made from
  // these options.
  HostOpts opts;
  opts.RouteLookup = testing::LookupIn(std::make_shared<testing::FakeRoutes>());
  opts.InterfaceAddrs = testing::Interfaces(std::vector<std::string>{"/ip4/127.0.0.1"});
  opts.NATManager = [&log](network::Network&) -> std::unique_ptr<NATManager> {
    return std::make_unique<testing::FakeNATManager>(&log);
  };
  opts.Services.NewIDService =
      [&log](std::shared_ptr<host::Host>,
             std::vector<identify::Option>) -> base::Result<std::shared_ptr<identify::IDService>> {
    return std::make_shared<FakeIDService>(&log);
  };
  opts.EnableHolePunching = true;
  // This fake and the relay one take the name they log under as an argument; the expected lists in
  // the tests use the same names.
  opts.Services.NewHolePunchService =
      [&log](std::shared_ptr<host::Host>, std::shared_ptr<identify::IDService>,
             AddrSource) -> base::Result<std::shared_ptr<HolePunchService>> {
    return std::make_shared<testing::FakeHolePunch>("holepunch", &log);
  };
  opts.EnableRelayService = true;
  opts.Services.NewRelayManager = [&log](std::shared_ptr<host::Host>) {
    return std::make_shared<testing::FakeRelayManager>("relay", &log);
  };
  opts.EnableAutoNATv2 = true;
  // `autonatv2_start` is copied into the factory, because the parameter is gone by the time
  // NewHost calls it. The fake reports it as the outcome of its start.
  opts.Services.NewAutoNATv2 =
      [&log, autonatv2_start](
          std::shared_ptr<host::Host>,
          std::shared_ptr<host::Host>) -> base::Result<std::shared_ptr<AutoNATv2>> {
    return std::make_shared<testing::FakeAutoNATv2>(&log, autonatv2_start);
  };
  return opts;
}

// Calls Start and Close twice each and compares the whole log, so a service started or closed a
// second time would show up as an extra entry.
TEST(BasicHostLifecycleTest, StartThenCloseInOrderOnce) {
  log::testing::LogCapture logs;
  CallLog log;
  auto net = std::make_shared<ListenNetwork>();
  net->log = &log;
  // AutoNAT v2 is built but will fail to start. That failure must only be logged: the host still
  // comes up and later closes the service.
  auto h = NewHost(net, AllServices(log, std::unexpected(base::Error("no dialer"))));
  ASSERT_TRUE(h.has_value()) << h.error();
  (*h)->Start();
  (*h)->Start();
  // Two calls of Start left a single entry for each service.
  EXPECT_THAT(log.Calls(), ElementsAre("identify start", "autonatv2 start"));
  EXPECT_TRUE(logs.Contains("autonat v2 failed to start: no dialer"));

  (*h)->SetAutoNat(
      std::make_shared<testing::FakeAutoNAT>(network::Reachability::ReachabilityPublic, &log));
  (*h)->SetAutoNat(
      std::make_shared<testing::FakeAutoNAT>(network::Reachability::ReachabilityPrivate, nullptr));
  ASSERT_TRUE((*h)->Close().has_value());
  // The list covers the log from the start, so the first two entries are the starts seen above.
  // AutoNAT v2 is closed although its start failed, and the network goes last, after the services
  // that sit on it. The one "autonat" entry comes from the first fake, since the second was given
  // no log.
  const std::vector<std::string> order = {"identify start", "autonatv2 start", "natmgr",
                                          "identify",       "autonat",         "relay",
                                          "holepunch",      "autonatv2",       "network"};
  EXPECT_EQ(log.Calls(), order) << "the second AutoNAT was never taken";
  // A repeated Close reports success rather than an error.
  ASSERT_TRUE((*h)->Close().has_value());
  h->reset();
  EXPECT_EQ(log.Calls(), order) << "a second Close, and dropping the handle, close nothing again";
}

// Each case makes one factory fail and lists the services that had been built by then, in the
// order they must be closed. The lists show how far construction got: with hole punching refused
// only identify is closed, while a refused AutoNAT v2 also finds the relay manager and the hole
// punch service to undo.
TEST(BasicHostLifecycleTest, AFailedNewHostClosesWhatItBuiltAndLeavesNoTask) {
  struct Case {
    const char* name;
    // Applied last to a full set of working options, so the replaced factory is the only thing
    // that can fail.
    std::function<void(HostOpts&)> breaks;
    // The complete message, which also pins the prefix NewHost puts before the factory's own
    // error.
    const char* error;
    std::vector<std::string> closed;
  };
  const Case cases[] = {
      {"AutoNAT v2 refused",
       [](HostOpts& o) {
         o.Services.NewAutoNATv2 =
             [](std::shared_ptr<host::Host>,
                std::shared_ptr<host::Host>) -> base::Result<std::shared_ptr<AutoNATv2>> {
           return std::unexpected(base::Error("no dialer host"));
         };
       },
       "failed to create autonatv2: no dialer host",
       {"natmgr", "relay", "holepunch", "identify"}},
      {"hole punching refused",
       [](HostOpts& o) {
         o.Services.NewHolePunchService =
             [](std::shared_ptr<host::Host>, std::shared_ptr<identify::IDService>,
                AddrSource) -> base::Result<std::shared_ptr<HolePunchService>> {
           return std::unexpected(base::Error("no identify"));
         };
       },
       "failed to create hole punch service: no identify",
       {"identify"}},
      {"identify refused, unwrapped",
       [](HostOpts& o) {
         o.Services.NewIDService = [](std::shared_ptr<host::Host>, std::vector<identify::Option>)
             -> base::Result<std::shared_ptr<identify::IDService>> {
           return std::unexpected(base::Error("bad user agent"));
         };
       },
       "failed to create Identify service: bad user agent",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new log and network for each case keep the entries of one from counting in the next.
    CallLog log;
    auto net = std::make_shared<ListenNetwork>();
    net->log = &log;
    HostOpts opts = AllServices(log);
    // A real NAT manager whose discovery runs until it is cancelled: its task must be gone when
    // NewHost returns.
    auto discovering = std::make_shared<std::atomic<bool>>(false);
    // Takes the place of the fake manager from AllServices. The flag is shared by pointer because
    // the discovery function is run by the manager's task, not by the test's thread.
    opts.NATManager = [&log, discovering](network::Network& n) -> std::unique_ptr<NATManager> {
      log.Add("natmgr");
      return NewNATManager(
          n, [discovering](const base::Context& ctx) -> base::Result<std::unique_ptr<nat>> {
            *discovering = true;
            // Nothing can raise this temporary event, so the wait ends only when the context does,
            // that is, by the manager's Close or its discovery timeout.
            std::ignore = base::Event().Wait(ctx);
            *discovering = false;
            return std::unexpected(ctx.Cause());
          });
    };
    c.breaks(opts);
    auto h = NewHost(net, std::move(opts));
    // By this point the cleanup must be complete. The manager's Close joins its task, so the
    // discovery function has already set the flag back when NewHost returns.
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().Message(), c.error);
    EXPECT_FALSE(*discovering) << "the NAT manager's discovery still runs";
    // The real manager logs nothing when it closes, so its name is dropped from both lists;
    // `discovering` is what tells about its end.
    std::vector<std::string> closed = log.Calls();
    std::erase(closed, "natmgr");  // the constructor's entry
    std::vector<std::string> want = c.closed;
    std::erase(want, "natmgr");
    EXPECT_EQ(closed, want);
    EXPECT_EQ(net->Unregistered(), 0) << "no connection manager was given, so none to unregister";
  }
}

// Runs the same construction with metrics off and on, and expects both the tracer and the
// registered metric to follow the switch.
TEST(BasicHostLifecycleTest, MetricsGiveIdentifyItsTracerOnTheGivenRegistry) {
  for (const bool metrics : {false, true}) {
    SCOPED_TRACE(metrics ? "metrics on" : "metrics off");
    // Declared before the host, and so destroyed after it: the options hold only a pointer to the
    // registry.
    base::metrics::Registerer registry;
    bool traced = false;
    HostOpts opts;
    opts.RouteLookup = testing::LookupIn(std::make_shared<testing::FakeRoutes>());
    opts.InterfaceAddrs = testing::Interfaces(std::vector<std::string>{"/ip4/127.0.0.1"});
    opts.EnableMetrics = metrics;
    opts.MetricsRegisterer = &registry;
    opts.Services.NewIDService = [&traced](std::shared_ptr<host::Host>,
                                           std::vector<identify::Option> id_opts)
        -> base::Result<std::shared_ptr<identify::IDService>> {
      // The identify options are functions that edit a config. Applying them to an empty one shows
      // what the host asked for without building the real service.
      identify::config cfg;
      for (const auto& o : id_opts) o(cfg);
      traced = cfg.metricsTracer != nullptr;
      return std::make_shared<FakeIDService>(nullptr);
    };
    auto h = NewHost(std::make_shared<ListenNetwork>(), std::move(opts));
    ASSERT_TRUE(h.has_value()) << h.error();
    EXPECT_EQ(traced, metrics);
    // Looks the metric up by name in the registry handed in, which proves that the tracer
    // registers there and not in some other place.
    EXPECT_EQ(registry.Find("libp2p_identify_identify_pushes_triggered_total") != nullptr, metrics);
    ASSERT_TRUE((*h)->Close().has_value());
  }
}

// Follows the protocol events from construction to the last handler change, then subscribes again
// to see what a newcomer is given.
TEST(BasicHostLifecycleTest, HandlerChangesEmitOneEventEachAndALateSubscriberGetsTheLast) {
  auto net = std::make_shared<ListenNetwork>();
  HostOpts opts;
  opts.InterfaceAddrs = testing::Interfaces(std::vector<std::string>{"/ip4/127.0.0.1"});
  // Ping's handler is registered inside NewHost, before anybody can subscribe, so its event can
  // reach `early` only as the retained last one.
  opts.EnablePing = true;
  auto h = NewHost(net, std::move(opts));
  ASSERT_TRUE(h.has_value()) << h.error();
  // Subscribing before Start matters: the two identify protocols are registered by it, and a later
  // subscriber would miss the first of them.
  auto early = (*h)->EventBus()->Subscribe(event::EventType::Of<event::EvtLocalProtocolsUpdated>());
  ASSERT_TRUE(early.has_value());
  (*h)->Start();
  (*h)->SetStreamHandler("/a/1.0.0", [](std::shared_ptr<network::Stream>) {});
  (*h)->SetStreamHandler("/a/1.0.0", [](std::shared_ptr<network::Stream>) {});
  (*h)->SetStreamHandlerMatch(
      "/m", [](const protocol::ID&) { return true; }, [](std::shared_ptr<network::Stream>) {});
  (*h)->RemoveStreamHandler("/a/1.0.0");
  // One deadline covers all the pops below together, not each of them.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kWatchdog);
  std::vector<std::pair<protocol::IDs, protocol::IDs>> got;
  // Seven events: the retained one for ping, two for identify during Start, and four for the
  // changes made above (set, set again, match, remove).
  for (int i = 0; i < 7; ++i) {
    auto e = (*early)->Out().Pop(ctx);
    ASSERT_TRUE(e.has_value()) << e.error();
    const auto& u = std::any_cast<const event::EvtLocalProtocolsUpdated&>(*e);
    got.emplace_back(u.Added, u.Removed);
  }
  using P = std::pair<protocol::IDs, protocol::IDs>;
  // "/a/1.0.0" is added twice in a row, because replacing a handler emits an event just like the
  // first registration.
  EXPECT_THAT(got, ElementsAre(P{{"/ipfs/ping/1.0.0"}, {}}, P{{"/ipfs/id/1.0.0"}, {}},
                               P{{"/ipfs/id/push/1.0.0"}, {}}, P{{"/a/1.0.0"}, {}},
                               P{{"/a/1.0.0"}, {}}, P{{"/m"}, {}}, P{{}, {"/a/1.0.0"}}))
      << "the subscriber came after ping's registration and still got it, as the last one";
  EXPECT_FALSE((*early)->Out().TryPop().has_value()) << "one event per change";

  // The last change was the removal, so that single event is what the late subscriber receives.
  auto late = (*h)->EventBus()->Subscribe(event::EventType::Of<event::EvtLocalProtocolsUpdated>());
  ASSERT_TRUE(late.has_value());
  auto last = (*late)->Out().Pop(ctx);
  ASSERT_TRUE(last.has_value());
  EXPECT_THAT(std::any_cast<const event::EvtLocalProtocolsUpdated&>(*last).Removed,
              ElementsAre("/a/1.0.0"));
}

// Joins the encoded messages into one buffer, as a peer would send them without waiting for
// answers. An empty list gives no bytes at all, which plays a peer that closes before it says
// anything.
base::Bytes Proposal(std::vector<std::string> messages) {
  base::Bytes out;
  for (const auto& m : messages) {
    base::Bytes one = multistream::EncodeMessage(m);
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

// Sends one faulty stream per case to the same host, then a good one. The final stream carries the
// same bytes as the last two cases, so those failed because of their flags and not because of the
// proposal.
TEST(BasicHostInboundTest, NegotiationFailuresResetWithTheirCodesAndNeverReachTheHandler) {
  struct Case {
    const char* name;
    std::vector<std::string> sent;
    // The two flags make the scripted stream itself refuse a call, while its bytes stay a valid
    // proposal for "/x/1.0.0".
    bool refuse_deadline;
    bool refuse_protocol;
    // Expected in the stream's `reset` field, which the properly served stream at the end leaves
    // at 0.
    int64_t reset;
    const char* logged;
  };
  // Running out of input, before or after a refused protocol, is logged as EOF, while unreadable
  // input is logged as a mux failure; all three reset with 0x1001. A refusal by the protocol's
  // scope has a code of its own, 0x1002.
  const Case cases[] = {
      {"peer closes before proposing", {}, false, false, 0x1001, "protocol EOF: "},
      {"peer closes after a refused proposal",
       {"/multistream/1.0.0", "/nope/1.0.0"},
       false,
       false,
       0x1001,
       "protocol EOF: "},
      {"garbage instead of the header",
       {"/other/9"},
       false,
       false,
       0x1001,
       "protocol mux failed: "},
      {"the protocol's scope refuses",
       {"/multistream/1.0.0", "/x/1.0.0"},
       false,
       true,
       0x1002,
       "error setting stream protocol: resource limit exceeded"},
      {"no deadline can be set",
       {"/multistream/1.0.0", "/x/1.0.0"},
       true,
       false,
       -1,
       "setting stream deadline: deadlines not supported"},
  };
  auto net = std::make_shared<ListenNetwork>();
  HostOpts opts;
  opts.InterfaceAddrs = testing::Interfaces(std::vector<std::string>{"/ip4/127.0.0.1"});
  auto h = NewHost(net, std::move(opts));
  ASSERT_TRUE(h.has_value()) << h.error();
  // Shared by the cases and never set back: it has to stay 0 until the good stream arrives.
  std::atomic<int> served = 0;
  (*h)->SetStreamHandler("/x/1.0.0", [&](std::shared_ptr<network::Stream>) { ++served; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case, so a message logged by an earlier one cannot satisfy the check.
    log::testing::LogCapture logs;
    auto s = std::make_shared<ScriptedStream>(Proposal(c.sent));
    s->refuse_deadline = c.refuse_deadline;
    s->refuse_protocol = c.refuse_protocol;
    net->Deliver(s);
    EXPECT_EQ(s->reset, c.reset);
    EXPECT_TRUE(logs.Contains(c.logged));
    EXPECT_EQ(served, 0);
  }

  // The counterpart to the failures: without a refusal the handler runs once, and the negotiated
  // protocol has been set on the stream.
  auto ok = std::make_shared<ScriptedStream>(Proposal({"/multistream/1.0.0", "/x/1.0.0"}));
  net->Deliver(ok);
  EXPECT_EQ(served, 1);
  EXPECT_EQ(ok->reset, 0);
  EXPECT_EQ(ok->Protocol(), "/x/1.0.0");
  EXPECT_EQ(ok->deadlines_set, 1);
  EXPECT_EQ(ok->deadlines_cleared, 1) << "the handler runs without the negotiation deadline";
}

// A wrapper that has sent nothing yet still owes the peer the protocol proposal. Closing the write
// side first would leave the peer unable to tell what the stream was for.
TEST(StreamWrapperTest, CloseWriteSendsTheProposalFirstWhenNothingWasWritten) {
  // No answer from the peer is scripted, so CloseWrite has to succeed without one.
  auto inner = std::make_shared<ScriptedStream>(base::Bytes{});
  ASSERT_TRUE(inner->SetProtocol("/p/1.0.0").has_value());
  streamWrapper s(inner, "/p/1.0.0");
  ASSERT_TRUE(s.CloseWrite().has_value());
  // Header and protocol go out together, and the write side is closed once after them.
  EXPECT_EQ(inner->Written(), Proposal({"/multistream/1.0.0", "/p/1.0.0"}));
  EXPECT_EQ(inner->write_closes, 1);
  EXPECT_EQ(s.Protocol(), "/p/1.0.0");
}

// Whether Connect dials depends on the connection state and on two context options. A full
// connection is enough unless a direct dial is forced; a limited one is enough only if the context
// allows it. The address is stored in all five cases, including those without a dial.
TEST(BasicHostConnectTest, StoresAddressesAndDialsOnlyWithoutAUsableConnection) {
  struct Case {
    const char* name;
    network::Connectedness state;
    bool force_direct;
    bool allow_limited;
    bool dials;
  };
  const Case cases[] = {
      {"connected", network::Connectedness::Connected, false, false, false},
      {"connected, force-direct", network::Connectedness::Connected, true, false, true},
      {"limited only", network::Connectedness::Limited, false, false, true},
      {"limited, allowed", network::Connectedness::Limited, false, true, false},
      {"not connected", network::Connectedness::NotConnected, false, true, true},
  };
  auto net = std::make_shared<ListenNetwork>();
  HostOpts opts;
  opts.InterfaceAddrs = testing::Interfaces(std::vector<std::string>{"/ip4/127.0.0.1"});
  auto h = NewHost(net, std::move(opts));
  ASSERT_TRUE(h.has_value()) << h.error();
  // A throwaway network supplies the ID of the peer to connect to.
  const peer::ID other = ListenNetwork().LocalPeer();
  const auto addr = Addr("/ip4/192.0.2.1/udp/4001/quic-v1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net->SetConnectedness(other, c.state);
    base::Context ctx = base::Background();
    if (c.force_direct) ctx = network::WithForceDirectDial(ctx, "test");
    if (c.allow_limited) ctx = network::WithAllowLimitedConn(ctx, "test");
    // Network and host are shared by the cases and their counts keep growing, so the checks
    // compare against the values taken just before Connect.
    const int dials = net->Dials();
    const size_t stored = net->Recorded().AddedAddrs().size();
    auto r = (*h)->Connect(ctx, {other, {addr}});
    EXPECT_EQ(net->Dials() - dials, c.dials ? 1 : 0);
    if (c.dials) {
      // The fake network cannot dial, so an attempted dial also shows as this error, while a
      // reused connection gives success.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), "failed to dial: no network");
    } else {
      EXPECT_TRUE(r.has_value()) << r.error();
    }
    const auto added = net->Recorded().AddedAddrs();
    // Exactly one address more than before, whether Connect succeeded or its dial failed.
    ASSERT_EQ(added.size(), stored + 1);
    EXPECT_EQ(added.back().addr, addr);
    EXPECT_EQ(added.back().ttl, 120s);
  }
}

}  // namespace
}  // namespace p2p::basic
