// The tunnel nodes of both planes, each built inside a namespace of the test's own: their NAT
// port mapping sends UPnP and NAT-PMP traffic to whatever network they sit on.
#include "internal/dataPlane/p2p/create_node.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/chan.h"
#include "base/context.h"
#include "base/fs_root.h"
#include "base/sync.h"
#include "base/testing/eventually.h"
#include "base/testing/process_counts.h"
#include "base/testing/temp_dir.h"
#include "base/unique_fd.h"
#include "internal/controller/controlPlane/p2p/create_node.h"
#include "internal/dataPlane/forwarding/testing/packets.h"
#include "internal/dataPlane/p2p/event_tracer.h"
#include "internal/dataPlane/p2p/peer_lists.h"
#include "internal/dataPlane/p2p/testing/bridged_nodes.h"
#include "internal/dataPlane/p2p/testing/bridged_plane.h"
#include "internal/logger/testing/scoped_capture.h"
#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/core/peer/testing/node_key.h"
#include "p2p-stack/p2p/multistream/multistream.h"
#include "p2p-stack/p2p/net/connmgr/connmgr.h"
#include "p2p-stack/p2p/net/swarm/swarm.h"

namespace zerla::p2p {
namespace {

using base::testing::Eventually;
using ::p2p::host::Host;

// Shared by the nodes of both planes. Nodes in different namespaces can hold it at the same time,
// but within one namespace a node has to be closed before the next is built.
constexpr int kPort = 4242;
// Bounds the connects, streams and datagram waits, so that a lost packet fails a test instead of
// hanging it.
constexpr base::Duration kWatchdog = base::seconds(20);

// The serialised form that CreateNodeArgs::PrivateKey takes. If marshalling fails the test is
// marked failed and gets empty bytes, so the caller still runs on.
base::Bytes NewKeyBytes() {
  auto bytes = ::p2p::crypto::MarshalPrivateKey(*::p2p::peer::testing::NewNodeKey().key);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(base::Bytes{});
}

// Where node i of the bridge listens for the tunnel.
::p2p::peer::AddrInfo TunnelInfo(const Host& node, int i) {
  auto addr = ::p2p::multiaddr::Multiaddr::Parse(
      fmt::format("/ip4/10.79.0.{}/udp/{}/quic-v1", i + 1, kPort));
  EXPECT_TRUE(addr.has_value());
  return {.ID = node.ID(), .Addrs = {*addr}};
}

// Collects data until a read fails or returns zero bytes. The two are not told apart, so a stream
// that is reset halfway gives the bytes that came before the reset.
base::Bytes ReadToEnd(::p2p::network::Stream& stream) {
  base::Bytes out;
  uint8_t buf[512];
  while (true) {
    auto n = stream.Read(buf);
    if (!n || *n == 0) return out;
    out.insert(out.end(), buf, buf + *n);
  }
}

// A file that cannot be opened gives an empty string and no error, so a caller that compares two
// readings has to check first that one is not empty.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The handler for tests that open no stream of their own: whatever arrives is dropped without
// reading it.
void ResetUnread(std::shared_ptr<::p2p::network::Stream> s) { (void)s->Reset(); }

// The data plane's node: a fresh key at kPort, `handler` on "/dataplane/v1", the tunnel address
// 10.0.0.1/24, no relays of its own.
CreateNodeArgs PlainArgs(::p2p::network::StreamHandler handler = ResetUnread) {
  // Matches what CreateNodeStep passes, except that the key is fresh and the tunnel address is
  // fixed. Tests change single fields of the result before building.
  return {.PrivateKey = NewKeyBytes(),
          .Port = kPort,
          .Handlers = {{"/dataplane/v1", std::move(handler)}},
          .TunnelAddress = [] { return std::string("10.0.0.1/24"); },
          .RaiseReceiveBuffers = true,
          .Tracer = std::make_shared<eventTracer>(),
          .SelfOwnRelays = {}};
}

using NodeBuilder = std::function<base::Result<std::shared_ptr<Host>>()>;

// The node of each plane, as that plane builds it.
struct NodeKind {
  const char* name;
  std::vector<std::string> protocols;  // each served by the handler given
  bool filters_tunnel_address;         // 10.0.0.1, the tunnel address the data plane is given
  bool raises_receive_buffers;
  // A fresh key at kPort (or `key`), `handler` on every protocol.
  std::function<NodeBuilder(::p2p::network::StreamHandler handler, std::optional<base::Bytes> key)>
      builder;
};

// Allocated on first use and never freed, so the reference stays valid until the process ends.
const std::vector<NodeKind>& NodeKinds() {
  static const auto* kinds = new std::vector<NodeKind>{
      {"data plane",
       {"/dataplane/v1"},
       true,
       true,
       [](::p2p::network::StreamHandler handler, std::optional<base::Bytes> key) -> NodeBuilder {
         // PlainArgs has already put a fresh key in place, so only a key that was given needs to
         // be written over it.
         CreateNodeArgs args = PlainArgs(std::move(handler));
         if (key) args.PrivateKey = *key;
         // The lambda keeps its own args and hands CreateNode a copy, so the builder can run more
         // than once, each time with the same key.
         return [args = std::move(args)] { return CreateNode(args); };
       }},
      {"control plane",
       {"/controlplane/v1", "/controlplane/v1/leave"},
       false,
       false,
       [](::p2p::network::StreamHandler handler, std::optional<base::Bytes> key) -> NodeBuilder {
         // The key is settled when the builder is made, not when it runs. The one handler is
         // passed twice, once for each of the two protocols of this plane, and tells them apart by
         // the stream's protocol.
         return [handler, key = key.value_or(NewKeyBytes())] {
           return controlPlane::p2p::CreateNode(key, kPort, handler, handler);
         };
       }},
  };
  return *kinds;
}

// CreateNode run inside a namespace of the bridge, so that the node's sockets and tasks stay
// there. Closes its nodes and puts the relay list back.
class NodeMaker {
 public:
  // Construction also saves the current relay list, so a test may change RelayPeers only after its
  // maker exists; the fixture's SetUp sees to that.
  explicit NodeMaker(testing::BridgedNodes& lan) : lan_(lan) {}
  // Nodes that a test has closed itself but left in the list are closed a second time here, and
  // the result is ignored.
  ~NodeMaker() {
    for (const auto& node : made_) (void)node->Close();
    RelayPeers().Set(saved_relays_);
  }

  // Gives three outcomes apart: the namespace could not be entered (Run's error), the build failed
  // (its own error), or a node, which is then also kept for closing. The failed build leaves
  // nothing to close.
  base::Result<std::shared_ptr<Host>> Make(int i, const NodeBuilder& build) {
    // Result needs a starting value. An error is chosen so that a build that never ran cannot look
    // like a node.
    base::Result<std::shared_ptr<Host>> node = std::unexpected(base::Error("not built"));
    auto ran = lan_.Netns().Run(lan_.Namespace(i), [&] { node = build(); });
    if (!ran) return std::unexpected(ran.error());
    if (node) made_.push_back(*node);
    return node;
  }
  base::Result<std::shared_ptr<Host>> Make(int i, CreateNodeArgs args) {
    // The arguments are moved out of the enclosing call, so this builder is good for one run,
    // which is all the overload above gives it.
    return Make(i, [&] { return CreateNode(std::move(args)); });
  }
  base::Result<std::shared_ptr<Host>> Make(int i) { return Make(i, PlainArgs()); }
  base::Result<std::shared_ptr<Host>> Make(int i, const NodeKind& kind) {
    return Make(i, kind.builder(ResetUnread, std::nullopt));
  }
  // Frees the port for the next node in the same namespace and drops the maker's references, so
  // the destructor does not close these nodes again.
  void CloseAll() {
    for (const auto& node : made_) (void)node->Close();
    made_.clear();
  }

 private:
  testing::BridgedNodes& lan_;
  std::vector<std::shared_ptr<Host>> made_;
  // Initialised with the maker itself, before a test body can set a list of its own.
  const std::vector<std::string> saved_relays_ = RelayPeers().Get();
};

// Two namespaces on one bridge and a maker for their nodes, new for each test. Tests run the node
// under examination in namespace 0 and use namespace 1 for its peer.
class CreateNodeNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, but TearDown still runs and finds
    // `maker_` empty.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for its own namespaces";
    auto lan = testing::BridgedNodes::Make(2);
    ASSERT_TRUE(lan.has_value()) << lan.error();
    lan_ = std::move(*lan);
    maker_.emplace(*lan_);
  }
  // Closes the nodes and restores the relay list while the namespaces still exist; `lan_` goes
  // later, with the fixture.
  void TearDown() override { maker_.reset(); }

  std::unique_ptr<testing::BridgedNodes> lan_;
  std::optional<NodeMaker> maker_;
};

// What the handler saw of one inbound stream, passed from the node's task to the test's thread.
struct Served {
  ::p2p::protocol::ID protocol;
  ::p2p::peer::ID from;
  base::Bytes data;
};

// Each plane's node is dialled by a plain peer from the other namespace. Every protocol of the
// plane must reach the handler with the right protocol, sender and bytes, and a protocol of the
// other plane must be turned down.
TEST_F(CreateNodeNetnsTest, ListensOnlyOnQuicAtThePortAndServesThePlanesProtocols) {
  auto peer = lan_->NewNode(1);
  ASSERT_TRUE(peer.has_value()) << peer.error();
  base::ScopeExit close_peer([&] { (void)(*peer)->Close(); });
  for (const NodeKind& kind : NodeKinds()) {
    SCOPED_TRACE(kind.name);
    // Shared with the handler, which may run on the node's tasks until the node is closed.
    auto served = std::make_shared<base::Chan<Served>>(4);
    // The record is pushed only after the data has been read to its end, so one Pop in the test
    // stands for one whole stream. TryPush does not make the node's task wait for the test.
    auto handler = [served](std::shared_ptr<::p2p::network::Stream> s) {
      Served got{.protocol = s->Protocol(), .from = s->Conn()->RemotePeer(), .data = ReadToEnd(*s)};
      (void)s->Close();
      (void)served->TryPush(std::move(got));
    };
    auto node = maker_->Make(0, kind.builder(handler, std::nullopt));
    ASSERT_TRUE(node.has_value()) << node.error();
    std::vector<std::string> listening;
    for (const auto& addr : (*node)->Network()->ListenAddresses()) {
      listening.push_back(addr.String());
    }
    // Besides QUIC, only the relay client's listener for circuits: no TCP, although the
    // defaults add that transport.
    EXPECT_THAT(listening,
                ::testing::UnorderedElementsAre("/ip4/0.0.0.0/udp/4242/quic-v1", "/p2p-circuit"));

    auto [ctx, cancel] = base::WithTimeout(base::Background(), kWatchdog);
    ASSERT_TRUE((*peer)->Connect(ctx, TunnelInfo(**node, 0)).has_value());
    for (const std::string& protocol : kind.protocols) {
      SCOPED_TRACE(protocol);
      auto stream = (*peer)->NewStream(ctx, (*node)->ID(), {protocol});
      ASSERT_TRUE(stream.has_value()) << stream.error();
      const base::Bytes payload = {1, 2, 3, 4, 5};
      ASSERT_TRUE((*stream)->Write(payload).has_value());
      // Ends the data for the handler, whose ReadToEnd would otherwise keep waiting until the Pop
      // below runs into the watchdog.
      ASSERT_TRUE((*stream)->CloseWrite().has_value());
      auto got = served->Pop(ctx);
      ASSERT_TRUE(got.has_value()) << "the handler saw no stream";
      EXPECT_EQ(got->protocol, protocol);
      EXPECT_EQ(got->from, (*peer)->ID());
      EXPECT_EQ(got->data, payload);
    }
    // The other plane's protocol is refused.
    const std::string other =
        kind.protocols[0] == "/dataplane/v1" ? "/controlplane/v1" : "/dataplane/v1";
    // Only one protocol is offered, so there is no other for the two sides to agree on.
    auto refused = (*peer)->NewStream(ctx, (*node)->ID(), {other});
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().Is(::p2p::multistream::ErrNotSupported)) << refused.error();
    // The next node takes the same port.
    maker_->CloseAll();
  }
}

// Named counters of the UDP packets that leave `ns` for the bridge: "marked" with the mark that
// keeps carrier traffic out of the tunnel, "unmarked" without it.
void CountCarrierPackets(base::testing::NetnsFixture& netns, const std::string& ns) {
  const std::vector<std::string> to_bridge = {"ip",   "daddr",   "10.79.0.0/24",
                                              "meta", "l4proto", "udp"};
  // Order matters: the table comes before what is put in it, and the counters and the chain before
  // the rules that name them. The output hook sees the packets that the namespace itself sends.
  std::vector<std::vector<std::string>> commands = {
      {"add", "table", "inet", "zt"},
      {"add", "counter", "inet", "zt", "marked"},
      {"add", "counter", "inet", "zt", "unmarked"},
      {"add", "chain", "inet", "zt", "out", "{ type filter hook output priority 0 ; }"},
  };
  // The two matches are opposites, so a UDP packet for the bridge raises exactly one of the
  // counters.
  for (const auto& [match, counter] :
       {std::pair<std::vector<std::string>, const char*>{{"meta", "mark", "0x2710"}, "marked"},
        {{"meta", "mark", "!=", "0x2710"}, "unmarked"}}) {
    std::vector<std::string> rule = {"add", "rule", "inet", "zt", "out"};
    rule.insert(rule.end(), to_bridge.begin(), to_bridge.end());
    rule.insert(rule.end(), match.begin(), match.end());
    rule.insert(rule.end(), {"counter", "name", counter});
    commands.push_back(std::move(rule));
  }
  // A failed command ends this function but not the test that called it, so callers wrap the call
  // in ASSERT_NO_FATAL_FAILURE.
  for (std::vector<std::string>& args : commands) {
    args.insert(args.begin(), "nft");
    auto done = netns.Exec(ns, args);
    ASSERT_TRUE(done.has_value()) << done.error();
  }
}

// Takes the number after "packets" in nft's listing: "packets 12 bytes 3400" gives 12. Without
// such a number it returns -1, which fails both a check for more than 0 and a check for exactly 0.
int64_t Packets(base::testing::NetnsFixture& netns, const std::string& ns, const char* counter) {
  auto listed = netns.Exec(ns, {"nft", "list", "counter", "inet", "zt", counter});
  EXPECT_TRUE(listed.has_value()) << listed.error();
  std::smatch match;
  const std::string text = listed.value_or("");
  if (!std::regex_search(text, match, std::regex("packets ([0-9]+)"))) {
    ADD_FAILURE() << "no packet count in: " << text;
    return -1;
  }
  return std::stoll(match[1]);
}

// Node 1 connects to node 0 and sends it one datagram over the host connection, while counters in
// both namespaces watch the mark on the packets that carry it.
TEST_F(CreateNodeNetnsTest, TwoNodesShareADatagramInPacketsThatCarryTheBypassMark) {
  // The counters are in place before either node exists, so the first packet of a node is counted
  // too.
  for (int i = 0; i < 2; ++i) {
    ASSERT_NO_FATAL_FAILURE(CountCarrierPackets(lan_->Netns(), lan_->Namespace(i)));
  }
  auto a = maker_->Make(0);
  ASSERT_TRUE(a.has_value()) << a.error();
  auto b = maker_->Make(1);
  ASSERT_TRUE(b.has_value()) << b.error();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kWatchdog);
  ASSERT_TRUE((*b)->Connect(ctx, TunnelInfo(**a, 0)).has_value());

  std::shared_ptr<::p2p::network::DatagramCapableConn> ends[2];
  // The accepting end may list the connection a little later than the dialling end, hence the
  // polling. Requiring exactly one at each side makes sure that the two ends belong to the same
  // connection.
  ASSERT_TRUE(Eventually([&] {
    auto at_a = (*a)->Network()->ConnsToPeer((*b)->ID());
    auto at_b = (*b)->Network()->ConnsToPeer((*a)->ID());
    if (at_a.size() != 1 || at_b.size() != 1) return false;
    ends[0] = ::p2p::network::AsDatagramCapable(at_a[0]);
    ends[1] = ::p2p::network::AsDatagramCapable(at_b[0]);
    return true;
  })) << "not one connection at each end";
  for (const auto& end : ends) {
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->MaxDatagramSize(), 1280);
  }
  const base::Bytes payload = {9, 8, 7, 6};
  // Goes from node 1 to node 0, against the order of the indices: `ends[0]` is the end held by
  // `a`, `ends[1]` the one held by `b`.
  ASSERT_TRUE(ends[1]->SendDatagram(payload).has_value());
  auto got = ends[0]->ReceiveDatagram(ctx);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, payload);

  // Both namespaces must show marked packets although only one sent a datagram, because the QUIC
  // handshake makes each side send.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(lan_->Namespace(i));
    EXPECT_GT(Packets(lan_->Netns(), lan_->Namespace(i), "marked"), 0);
    EXPECT_EQ(Packets(lan_->Netns(), lan_->Namespace(i), "unmarked"), 0);
  }
}

// What the defaults give each node besides its own options, and a Close that ends every task
// and closes every socket while the node and its connection are still held.
TEST_F(CreateNodeNetnsTest, NodesCarryTheDefaultsAndCloseLeavesNoSocketOrThread) {
  {  // The first node starts the system clock's timer thread, which stays for the process.
    auto warm = maker_->Make(0);
    ASSERT_TRUE(warm.has_value()) << warm.error();
    ASSERT_TRUE((*warm)->Close().has_value());
  }
  for (const NodeKind& kind : NodeKinds()) {
    SCOPED_TRACE(kind.name);
    // Taken anew for each plane, after the warm-up node and after the previous plane's nodes are
    // closed, so the difference at the end belongs to this pair alone.
    const auto before = base::testing::ProcessCounts::Now();
    std::shared_ptr<Host> nodes[2];
    for (int i = 0; i < 2; ++i) {
      auto node = maker_->Make(i, kind);
      ASSERT_TRUE(node.has_value()) << node.error();
      nodes[i] = *node;
    }
    for (const auto& node : nodes) {
      // The casts check the concrete types behind the stack's interfaces, since the water marks
      // and the black-hole counters are read from those types.
      auto* cm = dynamic_cast<::p2p::connmgr::BasicConnMgr*>(node->ConnManager().get());
      ASSERT_NE(cm, nullptr);
      EXPECT_EQ(cm->GetInfo().LowWater, 160);
      EXPECT_EQ(cm->GetInfo().HighWater, 192);
      auto sw = std::dynamic_pointer_cast<::p2p::swarm::Swarm>(node->Network());
      ASSERT_NE(sw, nullptr);
      ASSERT_NE(sw->UDPBlackHoleSuccessCounter(), nullptr);
      ASSERT_NE(sw->IPv6BlackHoleSuccessCounter(), nullptr);
      const auto& udp = *sw->UDPBlackHoleSuccessCounter();
      const auto& ipv6 = *sw->IPv6BlackHoleSuccessCounter();
      // The UDP values are the ones CreateNode passes to BlackHoleSuccessCounter::New. It sets no
      // IPv6 counter, so that one shows the stack's default of 5 successes in 100.
      EXPECT_EQ(std::tuple(udp.N(), udp.MinSuccesses(), udp.Name()), std::tuple(1, 0, "UDP"));
      EXPECT_EQ(std::tuple(ipv6.N(), ipv6.MinSuccesses(), ipv6.Name()), std::tuple(100, 5, "IPv6"));
      EXPECT_NE(dynamic_cast<::p2p::network::NullResourceManager*>(sw->ResourceManager().get()),
                nullptr);
    }

    auto [ctx, cancel] = base::WithTimeout(base::Background(), kWatchdog);
    ASSERT_TRUE(nodes[1]->Connect(ctx, TunnelInfo(*nodes[0], 0)).has_value());
    // A datagram each way on the one connection, so that both ends have used their sockets. The
    // reported limit is the tunnel's MTU; what fits is what QUIC's packet leaves, which 1200
    // bytes (QUIC's smallest packet) does on any path.
    std::shared_ptr<::p2p::network::DatagramCapableConn> ends[2];
    ASSERT_TRUE(Eventually([&] {
      for (int i = 0; i < 2; ++i) {
        // `1 - i` is the other node: node 0 looks for its connection to node 1, and node 1 for its
        // connection to node 0.
        auto conns = nodes[i]->Network()->ConnsToPeer(nodes[1 - i]->ID());
        if (conns.size() != 1) return false;
        ends[i] = ::p2p::network::AsDatagramCapable(conns[0]);
      }
      return true;
    })) << "not one connection at each end";
    ASSERT_TRUE(ends[0] && ends[1]);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(ends[i]->MaxDatagramSize(), 1280);
      // Filled with 1 when node 0 sends and with 2 when node 1 does, so the datagrams of the two
      // directions cannot be taken for each other.
      const base::Bytes datagram(1200, static_cast<uint8_t>(i + 1));
      ASSERT_TRUE(ends[i]->SendDatagram(datagram).has_value());
      auto got = ends[1 - i]->ReceiveDatagram(ctx);
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, datagram);
    }

    for (const auto& node : nodes) EXPECT_TRUE(node->Close().has_value());
    ends[0].reset();
    ends[1].reset();
    // `nodes` and the maker still hold the hosts here, so sockets and threads that are gone were
    // ended by Close and not by a destructor. That is why CloseAll comes after this check.
    EXPECT_TRUE(base::testing::NoSocketOrThreadLeft(before));
    maker_->CloseAll();
  }
}

// The tunnel address as the plane holds it, changed while the node runs.
struct TunnelAddress {
  // Guards `text`, which the test changes while the node's threads may be reading it through the
  // address filter.
  base::Mutex mu;
  std::string text;
};

TEST_F(CreateNodeNetnsTest, OnlyTheDataPlaneLeavesItsTunnelAddressOutOfTheAdvertised) {
  for (const char* cidr : {"10.0.0.1/24", "10.0.0.12/24"}) {
    ASSERT_TRUE(lan_->Netns().AddAddress(lan_->Namespace(0), "eth0", cidr).has_value());
  }
  for (const NodeKind& kind : NodeKinds()) {
    SCOPED_TRACE(kind.name);
    auto node = maker_->Make(0, kind);
    ASSERT_TRUE(node.has_value()) << node.error();
    std::vector<std::string> ips;
    for (const auto& addr : (*node)->Addrs()) {
      // Addresses without an IPv4 part, such as a bare circuit address, give no value and are
      // passed over.
      if (auto ip = addr.ValueForProtocol(::p2p::multiaddr::kIp4)) ips.push_back(*ip);
    }
    EXPECT_THAT(ips, ::testing::Contains("10.0.0.12"));
    EXPECT_EQ(std::ranges::count(ips, "10.0.0.1"), kind.filters_tunnel_address ? 0 : 1);
    maker_->CloseAll();
  }
}

// Changes the tunnel address under a running node. The filter has to ask for it at each
// advertisement, so a value kept from the build would fail the second half.
TEST_F(CreateNodeNetnsTest, AdvertisedAddressesLeaveOutTheTunnelAddressOfTheMoment) {
  for (const char* cidr : {"10.0.0.1/24", "10.0.0.12/24"}) {
    ASSERT_TRUE(lan_->Netns().AddAddress(lan_->Namespace(0), "eth0", cidr).has_value());
  }
  // Shared with the node's callback, because the node outlives the test body: the maker closes it
  // in TearDown, when the locals here are gone.
  auto tunnel = std::make_shared<TunnelAddress>();
  tunnel->text = "10.0.0.1/24";
  CreateNodeArgs args = PlainArgs();
  args.TunnelAddress = [tunnel] {
    std::lock_guard lock(tunnel->mu);
    return tunnel->text;
  };
  auto node = maker_->Make(0, std::move(args));
  ASSERT_TRUE(node.has_value()) << node.error();
  // Asks the node anew on each call, so a result reflects the tunnel address at that moment.
  const auto advertised = [&] {
    std::vector<std::string> ips;
    for (const auto& addr : (*node)->Addrs()) {
      if (auto ip = addr.ValueForProtocol(::p2p::multiaddr::kIp4)) ips.push_back(*ip);
    }
    return ips;
  };
  using ::testing::Contains;
  using ::testing::Not;
  EXPECT_THAT(advertised(), Contains("10.79.0.1"));
  EXPECT_THAT(advertised(), Contains("10.0.0.12"));
  EXPECT_THAT(advertised(), Not(Contains("10.0.0.1")));
  {
    std::lock_guard lock(tunnel->mu);
    tunnel->text = "10.0.0.12/24";
  }
  // The two addresses have changed places without a rebuild: the old tunnel address is now an
  // ordinary one and is advertised, the new one is held back.
  EXPECT_THAT(advertised(), Contains("10.0.0.1"));
  EXPECT_THAT(advertised(), Not(Contains("10.0.0.12")));
}

constexpr const char* kRmemMax = "/proc/sys/net/core/rmem_max";
constexpr const char* kRmemDefault = "/proc/sys/net/core/rmem_default";

TEST_F(CreateNodeNetnsTest, ReceiveBuffersOfTheHostStayAsTheyAre) {
  // In a namespace of its own the node finds both files read-only; the failed writes are
  // ignored and the host's values, read from outside, stay.
  const std::string max = ReadText(kRmemMax);
  const std::string def = ReadText(kRmemDefault);
  // ReadText gives an empty string for a file it cannot read, and two empty readings would compare
  // equal below.
  ASSERT_FALSE(max.empty());
  auto node = maker_->Make(0);
  ASSERT_TRUE(node.has_value()) << node.error();
  EXPECT_EQ(ReadText(kRmemMax), max);
  EXPECT_EQ(ReadText(kRmemDefault), def);
}

// Redirects the node's file paths to a temporary directory, where the files can be written, and
// looks at what each plane leaves there.
TEST_F(CreateNodeNetnsTest, OnlyTheDataPlaneRaisesTheReceiveBuffersBelowTheFileRoot) {
  for (const NodeKind& kind : NodeKinds()) {
    SCOPED_TRACE(kind.name);
    base::testing::TempDir root;
    // `file + 1` drops the leading slash, so "/proc/sys/net/core/rmem_max" becomes a path relative
    // to the temporary root.
    for (const char* file : {kRmemMax, kRmemDefault}) root.WriteFile(file + 1, "212992\n");
    {
      // Has to be in force while the node is built, since RaiseReceiveBuffers resolves its paths
      // through base::Path at that time.
      base::ScopedFsRoot scoped(root.Path());
      auto node = maker_->Make(0, kind);
      ASSERT_TRUE(node.has_value()) << node.error();
    }
    for (const char* file : {kRmemMax, kRmemDefault}) {
      // The missing newline tells the two apart: the data plane truncates the file and writes the
      // bare digits, while the control plane leaves the seeded text with its newline.
      EXPECT_EQ(ReadText(root.Join(file + 1)), kind.raises_receive_buffers ? "2500000" : "212992\n")
          << file;
    }
    maker_->CloseAll();
  }
}

TEST_F(CreateNodeNetnsTest, ABadKeyGivesTheDecodersErrorAndLeavesNoSocket) {
  // An Ed25519 record whose key is 3 bytes long.
  const base::Bytes bad_key = {0x08, 0x01, 0x12, 0x03, 1, 2, 3};
  // The expected message is taken from the decoder itself, so the test holds that the error is
  // passed on unchanged without fixing its wording.
  auto parse = ::p2p::crypto::UnmarshalPrivateKey(bad_key);
  ASSERT_FALSE(parse.has_value());
  {  // The first node starts the system clock's timer thread, which stays for the process.
    auto warm = maker_->Make(0);
    ASSERT_TRUE(warm.has_value()) << warm.error();
    maker_->CloseAll();
  }
  for (const NodeKind& kind : NodeKinds()) {
    SCOPED_TRACE(kind.name);
    // Counted after the warm-up node has been closed, so that the timer thread it started is part
    // of the baseline.
    const auto before = base::testing::ProcessCounts::Now();
    auto node = maker_->Make(0, kind.builder(ResetUnread, bad_key));
    ASSERT_FALSE(node.has_value());
    EXPECT_EQ(node.error().Message(), parse.error().Message());
    EXPECT_TRUE(base::testing::NoSocketOrThreadLeft(before));
  }
}

// Makes a new peer ID on each call, so two calls with the same host number give different texts.
// Tests keep the result in a variable when they need it again.
std::string RelayText(int host) {
  return fmt::format("/ip4/10.79.0.{}/udp/4001/quic-v1/p2p/{}", host,
                     ::p2p::peer::testing::NewNodeKey().id.String());
}

// Lets a build fail at the key and at the port, and checks after each that the relay list is the
// one set here and that the use of own relays was not logged.
TEST_F(CreateNodeNetnsTest, FailuresReturnTheirOwnErrorAndLeaveTheRelayList) {
  const std::vector<std::string> relays = {RelayText(9)};
  RelayPeers().Set(relays);
  // A plain socket on the tunnel port of node 0's namespace.
  base::UniqueFd blocker;
  // A socket belongs to the namespace of the thread that creates it, so the socket is made inside
  // Run. It is kept in a variable of the test, which holds the port until the end.
  ASSERT_TRUE(
      lan_->Netns()
          .Run(lan_->Namespace(0),
               [&] {
                 blocker = base::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
                 sockaddr_in at{.sin_family = AF_INET,
                                .sin_port = htons(kPort),
                                .sin_addr = {.s_addr = htonl(INADDR_ANY)},
                                .sin_zero = {}};
                 ASSERT_EQ(::bind(blocker.get(), reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
               })
          .has_value());
  // An Ed25519 record whose key is 3 bytes long.
  const base::Bytes bad_key = {0x08, 0x01, 0x12, 0x03, 1, 2, 3};
  auto parse = ::p2p::crypto::UnmarshalPrivateKey(bad_key);
  ASSERT_FALSE(parse.has_value());
  struct Case {
    const char* name;
    base::Bytes key;
    std::string error;
    // True compares the whole message; false asks only that it contain `error`, for a system error
    // that the stack may report within a longer text.
    bool exact;
  };
  const Case cases[] = {
      {"a key that does not parse", bad_key, parse.error().Message(), true},
      {"the port in use", NewKeyBytes(), "address already in use", false},
  };
  // The port is taken in both cases, so the first also shows that the key is parsed before the
  // port is tried.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logger::testing::ScopedCapture logs;
    CreateNodeArgs args = PlainArgs();
    args.PrivateKey = c.key;
    // A list that would replace the current one if the build succeeded; with an empty list the
    // check on RelayPeers below would prove nothing.
    args.SelfOwnRelays = {RelayText(8)};
    auto node = maker_->Make(0, std::move(args));
    ASSERT_FALSE(node.has_value());
    if (c.exact) {
      EXPECT_EQ(node.error().Message(), c.error);
    } else {
      EXPECT_THAT(node.error().Message(), ::testing::HasSubstr(c.error));
    }
    EXPECT_EQ(RelayPeers().Get(), relays);
    EXPECT_EQ(logs.Count({"Using self provided relay address"}), 0);
  }
}

// Builds three nodes in turn and reads the process-wide relay list after each, together with the
// number of log lines that announce a replacement.
TEST_F(CreateNodeNetnsTest, OnlyANonEmptySelfOwnedListReplacesTheRelayList) {
  const std::vector<std::string> built_in = {RelayText(9)};
  const std::vector<std::string> own = {RelayText(7), RelayText(8)};
  RelayPeers().Set(built_in);
  struct Step {
    const char* name;
    std::vector<std::string> own;
    // The relay list expected once this step's node has been built.
    std::vector<std::string> want;
    int logged;
  };
  // The order is part of the test: the third step passes no relays and expects the list that the
  // second one left behind.
  const Step steps[] = {
      {"an empty list keeps the built-in one", {}, built_in, 0},
      {"a list of its own replaces it", own, own, 1},
      {"an empty list after a restart keeps the own one", {}, own, 0},
  };
  // Both relays stand in one pair of brackets with a space between them, the way CreateNode joins
  // them.
  const std::string logged =
      fmt::format("Using self provided relay address: [{} {}]", own[0], own[1]);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // A new capture for each step, so the count covers that step alone and the line from the
    // second is not found again in the third.
    logger::testing::ScopedCapture logs;
    CreateNodeArgs args = PlainArgs();
    args.SelfOwnRelays = step.own;
    auto node = maker_->Make(0, std::move(args));
    ASSERT_TRUE(node.has_value()) << node.error();
    EXPECT_EQ(RelayPeers().Get(), step.want);
    EXPECT_EQ(logs.Count({"[DEBUG]", "module=dataplane", "fn=create_node", logged}), step.logged);
    // The next node takes the same port, as the next enable of the plane does.
    ASSERT_TRUE((*node)->Close().has_value());
  }
}

// The plane's step, with the plane's own stream handler behind the node.
class CreateNodeStepNetnsTest : public testing::BridgedPlaneTest {
 protected:
  CreateNodeStepNetnsTest() : BridgedPlaneTest(2) {}
  void SetUp() override {
    BridgedPlaneTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function. Without this
    // check MakePlane would run on a bridge that was not set up.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(MakePlane());
  }
};

// Follows a packet the whole way: from a peer's stream, through the handler that CreateNodeStep
// registers, to the plane's device.
TEST_F(CreateNodeStepNetnsTest, FilesTheNodeWhoseDataPlaneStreamsReachTheTunDevice) {
  auto device = std::make_unique<forwarding::testing::MemoryDevice>();
  // The plane takes ownership of the device on the next line; this pointer stays behind to read
  // what was written to it.
  device_ = device.get();
  plane_->Device = std::move(device);
  auto peer = lan_->NewNode(1);
  ASSERT_TRUE(peer.has_value()) << peer.error();
  base::ScopeExit close_peer([&] { (void)(*peer)->Close(); });
  plane_->RevLookup.Store((*peer)->ID().String(), "10.99.0.2");

  // Starts as an error, so a step that was never run cannot pass for one that succeeded.
  base::Result<void> made = std::unexpected(base::Error("not run"));
  ASSERT_TRUE(lan_->Netns()
                  .Run(lan_->Namespace(0), [&] { made = CreateNodeStep()(*plane_, kPort); })
                  .has_value());
  ASSERT_TRUE(made.has_value()) << made.error();
  ASSERT_NE(plane_->Host, nullptr);
  // The node's ID follows from its private key, so a match with the configured ID shows that the
  // step used the plane's own key.
  EXPECT_EQ(plane_->Host->ID().String(), plane_->Cfg.load()->Id);

  auto [ctx, cancel] = base::WithTimeout(base::Background(), kWatchdog);
  ASSERT_TRUE((*peer)->Connect(ctx, TunnelInfo(*plane_->Host, 0)).has_value());
  auto stream = (*peer)->NewStream(ctx, plane_->Host->ID(), {"/dataplane/v1"});
  ASSERT_TRUE(stream.has_value()) << stream.error();
  const base::Bytes packet = forwarding::testing::Ipv4Packet({.src = "10.99.0.2"});
  ASSERT_TRUE((*stream)->Write(forwarding::testing::Framed({packet})).has_value());
  ASSERT_TRUE((*stream)->CloseWrite().has_value());
  auto written = device_->Written().Pop(ctx);
  ASSERT_TRUE(written.has_value()) << "nothing reached the device";
  // The stream carried the framed form, while the device must get the bare packet, so the framing
  // has to be gone by now.
  EXPECT_EQ(*written, packet);
}

}  // namespace
}  // namespace zerla::p2p
