// Two agents' data planes in one process, each on its node from CreateNode in a namespace of
// its own, the two namespaces joined by a veth pair. Each plane has joined the other and serves
// the agent-to-agent protocol with the module's receiver over a stand-in exchange; what the
// receiver reads is kept, so the test sees each request as it came over the wire. The store is
// the process's, one for both planes: the stand-in exchange keeps the settings out of it.
#include <unistd.h>

#include <array>
#include <functional>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sync.h"
#include "base/testing/eventually.h"
#include "base/testing/netns.h"
#include "internal/dataPlane/agentToAgent/ctl_msg.h"
#include "internal/dataPlane/agentToAgent/recv_handler.h"
#include "internal/dataPlane/agentToAgent/testing/stand_in_exchange.h"
#include "internal/dataPlane/agentToAgent/testing/tee_stream.h"
#include "internal/dataPlane/agentToAgent/transport.h"
#include "internal/dataPlane/forwarding/testing/netns_plane.h"
#include "internal/dataPlane/forwarding/testing/plane_test.h"

namespace zerla::agentToAgent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Both nodes use this one port number. They do not collide, because each node is in a network
// namespace of its own.
constexpr int kPort = 4301;
// Indexed by plane, as are the arrays of the fixture. With the /24 added in SetUp both addresses
// are on one subnet, so the ends of the veth pair reach each other without a route. They are
// separate from the planes' own 10.0.0.x addresses.
constexpr std::array<const char*, 2> kWan = {"10.77.0.1", "10.77.0.2"};

// SetUp builds from the bottom up: namespaces, link, addresses, planes with nodes, joined peers,
// receivers, and last the connection. Each step uses what the one before it made.
class TransportNetnsTest : public forwarding::testing::PlaneTest {
 protected:
  void SetUp() override {
    // The skip returns before anything is built, yet gtest still calls TearDown, so TearDown has
    // to cope with null planes and receivers.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for its own namespaces";
    PlaneTest::SetUp();
    for (int i = 0; i < 2; ++i) {
      auto ns = netns_.AddNamespace(fmt::format("agent{}", i));
      ASSERT_TRUE(ns.has_value()) << ns.error();
      ns_[i] = *ns;
    }
    // The pair needs both namespaces to exist, which is why they are made in a loop of their own
    // first.
    ASSERT_TRUE(netns_.AddVeth(ns_[0], "eth0", ns_[1], "eth0").has_value());
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(netns_.AddAddress(ns_[i], "eth0", fmt::format("{}/24", kWan[i])).has_value());
      ASSERT_TRUE(netns_.LinkUp(ns_[i], "eth0").has_value());
    }
    for (int i = 0; i < 2; ++i) {
      auto made = forwarding::NewDataPlane({.clock = &base::RealClock()});
      ASSERT_TRUE(made.has_value()) << made.error();
      planes_[i] = *made;
      planes_[i]->Cfg.update([&](cfg::Cfg& c) { c.IpAddr = fmt::format("10.0.0.{}/24", i + 1); });
      auto node = forwarding::testing::GiveNetnsNode(netns_, ns_[i], *planes_[i], kPort);
      ASSERT_TRUE(node.has_value()) << node.error();
    }
    // A second loop, since joining plane 0 to plane 1 already needs plane 1 with its address and
    // node in place.
    for (int i = 0; i < 2; ++i) {
      const auto& other = *planes_[1 - i];
      ASSERT_TRUE(
          planes_[i]
              ->NewJoinedPeer(forwarding::testing::AsNeighbour(other, other.Cfg.load()->IpAddr))
              .has_value());
      ASSERT_NO_FATAL_FAILURE(Serve(i));
    }
    // Starts as an error, so a callback that never ran cannot pass for a connection made.
    base::Result<void> connected = std::unexpected(base::Error("not run"));
    ASSERT_TRUE(
        netns_
            .Run(ns_[1],
                 [&] {
                   auto [ctx, cancel] = base::WithTimeout(base::Background(), base::seconds(20));
                   // Only plane 1 dials. Either end of a QUIC connection may open streams, so
                   // requests from plane 0 need no dial of their own here.
                   connected = planes_[1]->Host->Connect(
                       ctx, forwarding::testing::PeerAt(
                                Id(0), fmt::format("/ip4/{}/udp/{}/quic-v1", kWan[0], kPort)));
                 })
            .has_value());
    ASSERT_TRUE(connected.has_value()) << connected.error();
  }

  // Takes things down in the reverse order: receivers first, as they were built on the planes,
  // then both hosts, and the planes last. The null checks cover a SetUp that skipped or stopped
  // half-way.
  void TearDown() override {
    for (auto& receiver : receivers_) {
      if (receiver) receiver->Stop();
    }
    forwarding::testing::CloseHosts(
        {planes_[0] ? planes_[0]->Host : nullptr, planes_[1] ? planes_[1]->Host : nullptr});
    for (auto& plane : planes_) plane.reset();
    PlaneTest::TearDown();
  }

  // Plane i's receiver, keeping each message it reads.
  void Serve(int i) {
    // The handler below captures a copy of this shared pointer, so the receiver lives at least as
    // long as the handler does.
    receivers_[i] = std::make_shared<Receiver>(*planes_[i], exchanges_[i], base::Background());
    planes_[i]->Host->SetStreamHandler(
        std::string(kProtocol),
        [this, i, receiver = receivers_[i]](std::shared_ptr<p2p::network::Stream> s) {
          auto tee = std::make_shared<testing::TeeStream>(std::move(s));
          // Handling comes first and recording second. A requester may therefore hold its reply
          // before read_ has the message, so tests must wait for the record. The lock is taken
          // only after the handler returns, so a slow exchange does not block Read.
          receiver->RecvHandler(tee);
          std::lock_guard lock(mu_);
          read_[i].push_back(tee->Taken());
        });
  }
  // What plane i's receiver read, one text per stream.
  [[nodiscard]] std::vector<std::string> Read(int i) {
    // Returns a copy made under the lock, so callers can look through it while further streams
    // arrive.
    std::lock_guard lock(mu_);
    return read_[i];
  }
  [[nodiscard]] std::string Id(int i) const { return planes_[i]->Cfg.load()->Id; }
  [[nodiscard]] Node NodeOf(int i) const { return {.host = *planes_[i]->Host}; }

  base::testing::NetnsFixture netns_;
  std::array<std::string, 2> ns_;
  std::array<std::shared_ptr<forwarding::DataPlane>, 2> planes_;
  std::array<std::shared_ptr<testing::StandInExchange>, 2> exchanges_ = {
      std::make_shared<testing::StandInExchange>(), std::make_shared<testing::StandInExchange>()};
  std::array<std::shared_ptr<Receiver>, 2> receivers_;
  // Guards read_, which the stream handlers append to while the test reads it.
  base::Mutex mu_;
  std::array<std::vector<std::string>, 2> read_;
};

// Runs every case in both directions, checking first the exact text on the wire and then what the
// requester gets back.
TEST_F(TransportNetnsTest, RequestsCarryNullOrBase64AndGetTypedRepliesOrAReset) {
  struct Case {
    const char* name;
    std::string_view type;
    std::optional<std::string_view> payload;
    const char* on_wire;
    const char* reply_type;  // nullptr: the stream is reset, so the requester's read fails
  };
  // A payload travels as base64 of its raw bytes: the five bytes ["x"] become WyJ4Il0=, with one
  // pad character. That case is valid JSON but an array, not the settings record, so the request
  // arrives whole and is still answered with a reset.
  const Case cases[] = {
      {"a read has no payload", kGetExitNodeConfig, std::nullopt,
       R"({"ctl_type":"GetExitNodeConfig","data":null,"error":""})", "GetExitNodeConfigResponse"},
      {"a change carries its payload", kSetExitNodeConfig, R"({"enable":false})",
       R"({"ctl_type":"SetExitNodeConfig","data":"eyJlbmFibGUiOmZhbHNlfQ==","error":""})",
       "SetExitNodeConfigResponse"},
      {"a payload of another record", kSetExitNodeConfig, R"(["x"])",
       R"({"ctl_type":"SetExitNodeConfig","data":"WyJ4Il0=","error":""})", nullptr},
      {"a reply type", "RenameConfigResponse", R"({"status":true})",
       R"({"ctl_type":"RenameConfigResponse","data":"eyJzdGF0dXMiOnRydWV9","error":""})", nullptr},
  };
  exchanges_[0]->exit_node = {.value = {.enable = true}};
  exchanges_[1]->exit_node = {.value = {.enable = true}};
  for (int from = 0; from < 2; ++from) {
    const int to = 1 - from;
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, from plane {}", c.name, from));
      std::optional<base::Bytes> payload;
      if (c.payload) payload = base::Bytes(c.payload->begin(), c.payload->end());
      // Counted before sending, so that before + 1 stands for exactly this request's stream.
      const size_t before = Read(to).size();
      auto reply = sendCtlMsgWithResponse(NodeOf(from), c.type, payload, Id(to));
      // Waits even after a good reply, because the message is recorded only once the receiver's
      // handler has returned.
      ASSERT_TRUE(base::testing::Eventually([&] { return Read(to).size() == before + 1; }))
          << "the receiver served no stream";
      EXPECT_EQ(Read(to).back(), c.on_wire);
      if (!c.reply_type) {
        EXPECT_FALSE(reply.has_value()) << base::AsString(*reply);
        continue;
      }
      ASSERT_TRUE(reply.has_value()) << reply.error();
      auto msg = DecodeCtlMsg(*reply);
      ASSERT_TRUE(msg.has_value()) << msg.error();
      EXPECT_EQ(msg->ctl_type, c.reply_type);
      // The reply's payload goes as base64 as well.
      EXPECT_THAT(base::AsString(*reply), ::testing::StartsWith(fmt::format(
                                              R"({{"ctl_type":"{}","data":")", c.reply_type)));
      EXPECT_TRUE(msg->data.has_value());
    }
    // Plane `to` is addressed in one direction only, so the list is exact: two of the four cases
    // arrive, each with the receiving plane's own ID. This must stay ahead of the extra read
    // below, which adds a call to plane 1.
    EXPECT_THAT(exchanges_[to]->Calls(),
                ElementsAre("GetExitNodeConfig " + Id(to), "SetExitNodeConfig(false) " + Id(to)))
        << "only the well-formed requests reach the exchange";
  }
  auto got = DecodeRecord<ExitNodeModeOutput>(
      DecodeCtlMsg(
          sendCtlMsgWithResponse(NodeOf(0), kGetExitNodeConfig, std::nullopt, Id(1)).value())
          ->data);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, (ExitNodeModeOutput{.enable = true, .status = true}));
}

TEST_F(TransportNetnsTest, AMalformedTargetFailsWithTheDecodersErrorAndReachesNoOne) {
  // The expected text is taken from the decoder itself, so the test holds the sender to passing it
  // on unchanged without fixing its wording.
  const std::string decoder_error = p2p::peer::Decode("not-a-peer-id").error().Message();
  auto one_way = sendCtlMsg(NodeOf(0), kAgentToAgentInfo, base::Bytes{'{', '}'}, "not-a-peer-id");
  ASSERT_FALSE(one_way.has_value());
  EXPECT_EQ(one_way.error().Message(), decoder_error);
  // Begins as Ed25519 peer IDs do but is cut short, so a check of the prefix alone would let it
  // through.
  auto request = sendCtlMsgWithResponse(NodeOf(0), kGetExitNodeConfig, std::nullopt, "12D3KooW");
  ASSERT_FALSE(request.has_value());
  EXPECT_EQ(request.error().Message(), p2p::peer::Decode("12D3KooW").error().Message());
  // A well-formed request after them is the first stream either receiver sees.
  ASSERT_TRUE(sendCtlMsgWithResponse(NodeOf(0), kGetExitNodeConfig, std::nullopt, Id(1)));
  // Plane 1 must show exactly this one message. Had either malformed request opened a stream, it
  // would stand beside or ahead of it.
  ASSERT_TRUE(base::testing::Eventually([&] { return !Read(1).empty(); }));
  EXPECT_THAT(Read(1), ElementsAre(R"({"ctl_type":"GetExitNodeConfig","data":null,"error":""})"));
  EXPECT_THAT(Read(0), IsEmpty());
}

}  // namespace
}  // namespace zerla::agentToAgent
