/*
 * Applies options to a new Config record and reads back both the result and the record's fields,
 * since a refused option must leave earlier settings as they were. The first tests cover options
 * that may be set once, options where the last one wins, and lists that stop midway. The later
 * ones go from the types TransportConstructor reads off a function, to the graph entries Transport
 * appends, to a graph::App that runs them. FakeTransport serves this last part: its tags show
 * which options reached which object. Refusals are compared as text, so rewording one means
 * changing the tables here.
 */
#include "p2p-stack/config/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "p2p-stack/config/defaults.h"  // the TLS constructor
#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/multiaddr/protocol.h"
#include "p2p-stack/p2p/host/peerstore/pstoremem/peerstore.h"
#include "p2p-stack/p2p/net/connmgr/connmgr.h"
#include "p2p-stack/p2p/transport/quic/transport.h"
#include "p2p-stack/p2p/transport/tcp/tcp.h"

namespace p2p {
namespace {

using config::Config;
using ::testing::MatchesRegex;

// Generates a new key on each call, so two Identity options made in turn hold different key
// objects. The identity case compares addresses and depends on that.
crypto::PrivKeyPtr NewKey() {
  return crypto::GenerateEd25519Key(crypto::SecureRandom).value().priv;
}

multiaddr::Multiaddr Addr(std::string_view text) {
  return multiaddr::Multiaddr::Parse(text).value();
}

// Goes through the same list form of Config::Apply that callers with several options use, with a
// list of one.
base::Result<void> Apply(Config& cfg, const Option& opt) { return cfg.Apply({opt}); }

// Each case makes two options of one kind and applies them in turn to one record. The first must
// be accepted and the second refused, with the record still holding the first value. Comparing
// addresses rather than contents also catches an equal value that replaced the first.
TEST(OptionsTest, OnceOptionsRefuseASecondSettingAndKeepTheFirst) {
  base::metrics::Registerer first_registry;
  base::metrics::Registerer second_registry;
  struct Case {
    const char* name;
    // A fresh option with a fresh value, and that value's address.
    std::function<std::pair<Option, const void*>()> make;
    // The address of what the record holds; none where the field is a function.
    std::function<const void*(const Config&)> held;
    const char* error;
  };
  // Counts the calls of the metrics case's make function: the first call hands out first_registry,
  // the next one second_registry. The lambda holds all three by reference, so they are declared
  // before the table and outlive it.
  int registries = 0;
  const Case cases[] = {
      {"identity",
       [] {
         auto key = NewKey();
         return std::pair{Identity(key), static_cast<const void*>(key.get())};
       },
       [](const Config& c) -> const void* { return c.PeerKey.get(); },
       "cannot specify multiple identities"},
      {"peerstore",
       [] {
         // Converted to the interface pointer before the address is taken. The record is read
         // through the interface too, and a void pointer to a derived object need not equal one to
         // its base.
         std::shared_ptr<peerstore::Peerstore> ps = pstoremem::NewPeerstore().value();
         return std::pair{Peerstore(ps), static_cast<const void*>(ps.get())};
       },
       [](const Config& c) -> const void* { return c.Peerstore.get(); },
       "cannot specify multiple peerstore options"},
      {"connection manager",
       [] {
         std::shared_ptr<connmgr::ConnManager> cm = connmgr::NewConnManager(1, 2).value();
         return std::pair{ConnectionManager(cm), static_cast<const void*>(cm.get())};
       },
       [](const Config& c) -> const void* { return c.ConnManager.get(); },
       "cannot specify multiple connection managers"},
      {"resource manager",
       [] {
         auto rm = std::make_shared<network::NullResourceManager>();
         return std::pair{ResourceManager(rm), static_cast<const void*>(rm.get())};
       },
       [](const Config& c) -> const void* { return c.ResourceManager.get(); },
       "cannot configure multiple resource managers"},
      {"metrics registerer",
       [&] {
         base::metrics::Registerer* reg = registries++ == 0 ? &first_registry : &second_registry;
         return std::pair{MetricsRegisterer(reg), static_cast<const void*>(reg)};
       },
       [](const Config& c) -> const void* { return c.MetricsRegisterer; },
       "registerer already set"},
      {"address factory",
       [] {
         // Two std::function values cannot be compared, so there is no address to give. With held
         // left empty, this case checks the refusal alone.
         return std::pair{AddrsFactory([](std::vector<multiaddr::Multiaddr> a) { return a; }),
                          static_cast<const void*>(nullptr)};
       },
       nullptr, "cannot specify multiple address factories"},
      {"NAT manager",
       [] {
         return std::pair{NATPortMap(), static_cast<const void*>(nullptr)};
       },
       nullptr, "cannot specify multiple NATManagers"},
  };
  // Every case starts from an empty record, so an option set by one case cannot cause the refusal
  // another one expects. A failed ASSERT leaves the whole test, not just the current case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    auto [first, first_value] = c.make();
    ASSERT_TRUE(Apply(cfg, first).has_value());
    // Calling make again gives a second object with its own address while the first is still held
    // by the record, so the two addresses cannot coincide through reuse of freed memory.
    auto [second, second_value] = c.make();
    auto refused = Apply(cfg, second);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message(), c.error);
    if (c.held) {
      // Without two distinct values the next check would pass even if the second option had
      // overwritten the first.
      ASSERT_NE(first_value, second_value);
      EXPECT_EQ(c.held(cfg), first_value);
    }
    // Cases that put a live manager or store into the record shut it down here. The results are
    // dropped because closing is not what is tested.
    if (cfg.ConnManager) (void)cfg.ConnManager->Close();
    if (cfg.Peerstore) (void)cfg.Peerstore->Close();
  }
}

TEST(OptionsTest, RefusalsOfSingleOptions) {
  base::metrics::Registerer registry;
  struct Case {
    const char* name;
    // Prepares the record before the option is applied. A nullptr in the table makes an empty
    // std::function, which the loop skips.
    std::function<void(Config&)> before;
    Option opt;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"dial timeout 0", nullptr, WithDialTimeout(base::Duration{}),
       "dial timeout needs to be non-negative"},
      {"negative dial timeout", nullptr, WithDialTimeout(-base::seconds(1)),
       "dial timeout needs to be non-negative"},
      {"smallest dial timeout", nullptr, WithDialTimeout(base::Duration{1}), nullptr},
      {"security on an insecure record", [](Config& c) { c.Insecure = true; },
       Security("/tls/1.0.0", TLSSecurity()),
       "cannot use security transports with an insecure libp2p configuration"},
      // The registerer's three refusals are checked in this order.
      {"registerer, metrics off, one set, none given",
       [&](Config& c) {
         // All three reasons to refuse hold at once here: metrics are off, a registerer is set and
         // the new one is null. The message shows which is checked first. The next two cases take
         // away one reason at a time, so each later check shows in turn.
         c.DisableMetrics = true;
         c.MetricsRegisterer = &registry;
       },
       MetricsRegisterer(nullptr), "cannot set registerer when metrics are disabled"},
      {"registerer, one set, none given", [&](Config& c) { c.MetricsRegisterer = &registry; },
       MetricsRegisterer(nullptr), "registerer already set"},
      {"registerer, none given", nullptr, MetricsRegisterer(nullptr), "registerer cannot be nil"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    if (c.before) c.before(cfg);
    auto r = Apply(cfg, c.opt);
    if (!c.error) {
      // The streamed message is evaluated when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      // An accepted option has changed the record, so the checks below, which expect untouched
      // fields, do not apply to it.
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
    // A refused option must not store its value first: after the timeout of minus one second the
    // field is still zero.
    EXPECT_EQ(cfg.DialTimeout, base::Duration{});
    EXPECT_TRUE(cfg.SecurityTransports.empty());
  }
}

// These options may be repeated, unlike the ones that can be set once. All of them go into a
// single Apply, so the order within the list decides which value stays.
TEST(OptionsTest, LaterCountersAndHolePunchingWin) {
  auto udp1 = swarm::BlackHoleSuccessCounter::New(1, 0, "UDP").value();
  // This counter is named "TCP" and still ends up in the UDP field: the option decides the field,
  // not the counter's own name.
  auto udp2 = swarm::BlackHoleSuccessCounter::New(1, 0, "TCP").value();
  auto ipv6 = swarm::BlackHoleSuccessCounter::New(100, 5, "IPv6").value();
  Config cfg;
  ASSERT_TRUE(cfg.Apply({UDPBlackHoleSuccessCounter(udp1), UDPBlackHoleSuccessCounter(udp2),
                         IPv6BlackHoleSuccessCounter(ipv6), IPv6BlackHoleSuccessCounter(nullptr),
                         EnableHolePunching({holepunch::Option(), holepunch::Option()}),
                         EnableHolePunching({holepunch::Option()})})
                  .has_value());
  EXPECT_EQ(cfg.UDPBlackHoleSuccessCounter, udp2);
  // The flag records that a choice was made. For IPv6 below it is the one thing that tells a
  // counter set to null from a field that was not touched.
  EXPECT_TRUE(cfg.CustomUDPBlackHoleSuccessCounter);
  // None is a choice too: it turns IPv6 detection off.
  EXPECT_EQ(cfg.IPv6BlackHoleSuccessCounter, nullptr);
  EXPECT_TRUE(cfg.CustomIPv6BlackHoleSuccessCounter);
  EXPECT_TRUE(cfg.EnableHolePunching);
  // The first call gives two hole punching options and the second gives one. A size of 1 shows
  // that the later list replaces the earlier one, where appending would give 3.
  EXPECT_EQ(cfg.HolePunchingOptions.size(), 1u);
}

TEST(OptionsTest, ListOptionsKeepWhatCameBeforeARefusal) {
  Config cfg;
  // The middle address spells the protocol "tpc" so that parsing fails there. The address before
  // it is stored, and the valid one after it is not reached.
  auto r = Apply(cfg, ListenAddrStrings({"/ip4/127.0.0.1/tcp/1", "/ip4/127.0.0.1/tpc/2",
                                         "/ip4/127.0.0.1/tcp/3"}));
  ASSERT_FALSE(r.has_value());
  // The expected text comes from parsing the same string directly, so the option must pass the
  // parser's error on with nothing added.
  EXPECT_EQ(r.error().Message(),
            multiaddr::Multiaddr::Parse("/ip4/127.0.0.1/tpc/2").error().Message());
  EXPECT_EQ(cfg.ListenAddrs, std::vector{Addr("/ip4/127.0.0.1/tcp/1")});

  // A chain skips absent options, stops at the first refusal and keeps what came before it.
  Config chained;
  // The empty Option() stands before EnableRelay, so the relay flags below prove that it was
  // skipped and did not end the chain. The zero timeout is what stops it, ahead of
  // EnableQUICDatagrams.
  r = Apply(chained,
            ChainOptions({ListenAddrs({Addr("/ip4/127.0.0.1/tcp/4")}), Option(), EnableRelay(),
                          WithDialTimeout(base::Duration{}), EnableQUICDatagrams()}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "dial timeout needs to be non-negative");
  EXPECT_EQ(chained.ListenAddrs, std::vector{Addr("/ip4/127.0.0.1/tcp/4")});
  EXPECT_TRUE(chained.Relay && chained.RelayCustom);
  EXPECT_FALSE(chained.QUICDatagramsEnabled);
}

// A transport of tests: it records the options it was built with and handles no address.
class FakeTransport final : public network::Transport {
 public:
  using Option = std::function<base::Result<void>(FakeTransport&)>;
  bool CanDial(const multiaddr::Multiaddr&) const override { return false; }
  base::Result<std::shared_ptr<network::CapableConn>> Dial(const base::Context&,
                                                           const multiaddr::Multiaddr&,
                                                           const peer::ID&) override {
    return std::unexpected(base::Error("fake transport dials nothing"));
  }
  base::Result<std::shared_ptr<network::Listener>> Listen(const multiaddr::Multiaddr&) override {
    return std::unexpected(base::Error("fake transport listens nowhere"));
  }
  std::vector<int> Protocols() const override { return {multiaddr::kUnix}; }
  bool Proxy() const override { return false; }
  // Filled by the options in the order they run, so a list such as a1, a2 shows both membership
  // and order.
  std::vector<std::string> tags;
};

// Returns the wrapped FakeTransport::Option, not the bare lambda. The option is later stored in a
// std::any and its type must equal the constructor's option type exactly; convertibility is not
// enough.
FakeTransport::Option Tag(std::string tag) {
  return [tag = std::move(tag)](FakeTransport& t) -> base::Result<void> {
    t.tags.push_back(tag);
    return {};
  };
}

// The last parameter is a vector of options, which makes TransportConstructor report an option
// type and fill it from the transport's own group. The resource manager is ignored but still has
// to come from the graph.
base::Result<std::shared_ptr<FakeTransport>> NewFake(std::shared_ptr<network::ResourceManager>,
                                                     std::vector<FakeTransport::Option> opts) {
  auto t = std::make_shared<FakeTransport>();
  for (const auto& opt : opts) {
    if (auto r = opt(*t); !r) return std::unexpected(r.error());
  }
  return t;
}

// Has no option list, so its constructor reports no option type and Transport must refuse any
// options given with it.
base::Result<std::shared_ptr<FakeTransport>> NewPlainFake(
    std::shared_ptr<network::ResourceManager>) {
  return std::make_shared<FakeTransport>();
}

TEST(TransportConstructorTest, DeclaresItsParametersAndOptionList) {
  const TransportConstructor tcp = &tcp::NewTCPTransport;
  // The option list is the last parameter of the function but is missing here: it is filled from a
  // group and not looked up by type.
  EXPECT_EQ(tcp.ParamTypes(),
            (std::vector<std::type_index>{typeid(std::shared_ptr<network::Upgrader>),
                                          typeid(std::shared_ptr<network::ResourceManager>),
                                          typeid(std::shared_ptr<tcpreuse::ConnMgr>)}));
  EXPECT_EQ(tcp.OptionType(), std::type_index(typeid(tcp::Option)));
  // A const reference parameter is taken from the graph by its plain type.
  const TransportConstructor quic = &quic::NewTransport;
  EXPECT_EQ(quic.ParamTypes()[2], std::type_index(typeid(network::PSK)));
  EXPECT_EQ(quic.OptionType(), std::type_index(typeid(quic::transport::Option)));
  const TransportConstructor plain = &NewPlainFake;
  EXPECT_EQ(plain.ParamTypes().size(), 1u);
  EXPECT_FALSE(plain.OptionType().has_value());
}

TEST(TransportOptionTest, RefusesOptionsTheConstructorCannotTake) {
  struct Case {
    const char* name;
    Option opt;
    std::string error;
  };
  // The messages contain demangled type names, so renaming FakeTransport or moving it to another
  // namespace changes the expected texts.
  const Case cases[] = {
      {"options for a constructor without a list", Transport(&NewPlainFake, {Tag("a")}),
       "transport constructor doesn't take any options"},
      {"an option of another transport",
       Transport(&NewFake, {Tag("a"), std::any(quic::WithDatagrams(true))}),
       "transport option of type std::function<base::Result<void> (p2p::quic::transport&)> not "
       "assignable to std::function<base::Result<void> "
       "(p2p::(anonymous namespace)::FakeTransport&)>"},
      {"a lambda that is not wrapped in the option type",
       Transport(&NewFake, {[](FakeTransport&) -> base::Result<void> { return {}; }}),
       "not assignable to std::function<base::Result<void> "
       "(p2p::(anonymous namespace)::FakeTransport&)>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    auto r = Apply(cfg, c.opt);
    ASSERT_FALSE(r.has_value());
    // A substring is enough because the lambda's own type name is chosen by the compiler; that
    // case checks the part after it.
    EXPECT_THAT(r.error().Message(), ::testing::HasSubstr(c.error));
    // In the second case the first option fits and the second does not. An empty list shows that
    // all options are checked before any entry is added.
    EXPECT_TRUE(cfg.Transports.empty());
  }
}

// Each Transport option supplies its options into a group of its own, so that two transports
// of one constructor are each built with exactly their own options, in order.
TEST(TransportOptionTest, EachTransportGetsItsOwnOptionGroup) {
  Config cfg;
  const Option two = Transport(&NewFake, {Tag("a1"), Tag("a2")});
  // Each Transport adds one entry for the transport and one for every option: 3 for the first, 2
  // for the second and 1 for the third, which makes the 6 groups below.
  ASSERT_TRUE(cfg.Apply({two, Transport(&NewFake, {Tag("b")}), Transport(&NewFake)}).has_value());

  std::vector<std::string> groups;
  for (const graph::Entry& e : cfg.Transports) groups.push_back(e.target.group);
  ASSERT_EQ(groups.size(), 6u);
  EXPECT_EQ(groups[0], "transport");
  EXPECT_THAT(groups[1], MatchesRegex("transportopt_[0-9]+"));
  EXPECT_EQ(groups[2], groups[1]);
  EXPECT_EQ(groups[3], "transport");
  EXPECT_THAT(groups[4], MatchesRegex("transportopt_[0-9]+"));
  EXPECT_NE(groups[4], groups[1]);
  EXPECT_EQ(groups[5], "transport");

  std::vector<std::vector<std::string>> built;
  std::vector<graph::Entry> entries = cfg.Transports;
  // NewFake takes a resource manager, so the graph must hold an entry of that type or the build
  // fails. A null pointer will do, as NewFake does not use it.
  entries.push_back(graph::Supply(std::shared_ptr<network::ResourceManager>()));
  // Asks for the whole "transport" group, which takes in the transports from all three options,
  // and copies their tags out for the comparison.
  entries.push_back(graph::Invoke([&](graph::Resolver& r) -> base::Result<void> {
    auto transports = r.Group<std::shared_ptr<network::Transport>>("transport");
    if (!transports) return std::unexpected(transports.error());
    // The downcast holds because every member of the group was made by NewFake.
    for (const auto& t : *transports) built.push_back(static_cast<FakeTransport&>(*t).tags);
    return {};
  }));
  auto app = graph::App::New(std::move(entries));
  ASSERT_TRUE(app->Err().has_value()) << app->Err().error().Message();
  EXPECT_EQ(built, (std::vector<std::vector<std::string>>{{"a1", "a2"}, {"b"}, {}}));

  // The same option value applied again draws a new group.
  Config again;
  ASSERT_TRUE(Apply(again, two).has_value());
  // Entry 0 is the transport and entry 1 its first option, so index 1 carries the group name that
  // was drawn.
  EXPECT_NE(again.Transports[1].target.group, groups[1]);
}

// A parameter the graph cannot give fails the build before the constructor runs.
TEST(TransportOptionTest, AMissingParameterFailsTheBuild) {
  int calls = 0;
  // Takes an upgrader, which none of the entries below supplies. The counter is captured by
  // reference to show whether the body ran.
  const TransportConstructor counting =
      [&calls](std::shared_ptr<network::Upgrader>) -> base::Result<std::shared_ptr<FakeTransport>> {
    ++calls;
    return std::make_shared<FakeTransport>();
  };
  Config cfg;
  ASSERT_TRUE(Apply(cfg, Transport(counting)).has_value());
  std::vector<graph::Entry> entries = cfg.Transports;
  // Requests the transports so that the missing parameter comes up as an error of the app.
  entries.push_back(graph::Invoke([](graph::Resolver& r) -> base::Result<void> {
    auto transports = r.Group<std::shared_ptr<network::Transport>>("transport");
    if (!transports) return std::unexpected(transports.error());
    return {};
  }));
  auto app = graph::App::New(std::move(entries));
  EXPECT_FALSE(app->Err().has_value());
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace p2p
