/*
 * Checks how control messages are sent, one way and with a reply. The plain tests use a host that
 * records opens instead of making them, which shows the arguments of an open and that a bad target
 * causes none. The fixture tests run real hosts over loopback, with the plane sometimes asking and
 * sometimes answering. Time limits there run on the fixture's manual clock: a test waits until the
 * expected timer is armed, then advances to just before the limit and on to it.
 */
#include "internal/dataPlane/agentToAgent/transport.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/task.h"
#include "base/testing/eventually.h"
#include "base/unique_fd.h"
#include "internal/dataPlane/agentToAgent/ctl_msg.h"
#include "internal/dataPlane/agentToAgent/testing/agent_test.h"
#include "internal/dataPlane/forwarding/testing/stream_host.h"
#include "p2p-stack/core/peer/peer_id.h"

namespace zerla::agentToAgent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The target is decoded before any open, for both kinds of send. The error must be the decoder's
// own text without a prefix, and the host must have recorded nothing.
TEST(TransportTest, AMalformedTargetFailsWithTheDecodersErrorAndOpensNoStream) {
  forwarding::testing::StreamHost host;
  const Node node{.host = host};
  const std::string decoder_error = p2p::peer::Decode("not-a-peer-id").error().Message();
  auto one_way = sendCtlMsg(node, kAgentToAgentInfo, base::Bytes{'{', '}'}, "not-a-peer-id");
  ASSERT_FALSE(one_way.has_value());
  EXPECT_EQ(one_way.error().Message(), decoder_error);
  auto request = sendCtlMsgWithResponse(node, kGetExitNodeConfig, std::nullopt, "not-a-peer-id");
  ASSERT_FALSE(request.has_value());
  EXPECT_EQ(request.error().Message(), decoder_error);
  EXPECT_TRUE(host.Opens().empty());
}

TEST(TransportTest, OpensForTheProtocolAllowingLimitedConnections) {
  forwarding::testing::StreamHost host;
  // Only a well-formed ID is needed here; the recording host does not connect to it.
  const std::string target = testing::LoopbackHost()->ID().String();
  ASSERT_TRUE(sendCtlMsg({.host = host}, kAgentToAgentInfo, base::Bytes{'{', '}'}, target));
  ASSERT_EQ(host.Opens().size(), 1u);
  EXPECT_THAT(host.Opens()[0].protos, ElementsAre(std::string(kProtocol)));
  EXPECT_TRUE(host.Opens()[0].allow_limited);
  EXPECT_EQ(host.Opens()[0].reason, "/dataplane/v1/agenttoagent");
  // A one-way send closes its stream itself, and exactly once.
  EXPECT_EQ(host.Streams()[0]->Closes(), 1);

  // From here the host refuses to open. The sender must hand back the host's error as it is.
  host.fail_opens = true;
  auto failed = sendCtlMsg({.host = host}, kAgentToAgentInfo, std::nullopt, target);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "cannot open");
}

// Exchanges between the plane's node and a neighbour over loopback.
using TransportLoopbackTest = testing::AgentTest;

TEST_F(TransportLoopbackTest, RequestsCarryNullOrBase64DataAndTheReplyComesBackWhole) {
  // The data e30= is base64 for the two bytes {}, the same text that the requests below must carry
  // for that payload.
  const std::string canned = R"({"ctl_type":"GetExitNodeConfigResponse","data":"e30=","error":""})";
  auto peer = AnsweringPeer([canned](const std::string&) { return canned; });
  const Node node{.host = *plane_->Host, .clock = clock_};
  auto reply = sendCtlMsgWithResponse(node, kGetExitNodeConfig, std::nullopt, peer->ID().String());
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  // The reply comes back as raw bytes, envelope included; decoding it is left to the caller.
  EXPECT_EQ(base::AsString(*reply), canned);
  auto changed =
      sendCtlMsgWithResponse(node, kSetExitNodeConfig, base::Bytes{'{', '}'}, peer->ID().String());
  ASSERT_TRUE(changed.has_value()) << changed.error().Message();
  // A one-way send does not wait for the peer to read, so the third message may still be on its
  // way when this returns. Hence the wait below.
  ASSERT_TRUE(sendCtlMsg(node, kAgentToAgentInfo, base::Bytes{'{', '}'}, peer->ID().String()));
  ASSERT_TRUE(base::testing::Eventually([&] { return Requests().size() == 3; }));
  // The order is fixed, because the first two sends return only after their replies have come.
  EXPECT_THAT(Requests(),
              ElementsAre(R"({"ctl_type":"GetExitNodeConfig","data":null,"error":""})",
                          R"({"ctl_type":"SetExitNodeConfig","data":"e30=","error":""})",
                          R"({"ctl_type":"AgentToAgentInfo","data":"e30=","error":""})"));
}

// Here the plane answers and the other hosts ask. A request is served only for a known neighbour,
// a request type and a payload that fits it; otherwise the stream is reset and the requester's
// read fails.
TEST_F(TransportLoopbackTest, ARequesterGetsTypedRepliesOrAFailedReadWhenReset) {
  auto neighbour = PeerHost();
  // This entry is what makes the host a neighbour. The stranger gets none, and its request is
  // otherwise well formed, so the missing entry alone accounts for its reset.
  plane_->RevLookup.Store(neighbour->ID().String(), "10.99.0.2");
  auto stranger = PeerHost();
  StartModule();
  struct Case {
    const char* name;
    std::shared_ptr<p2p::host::Host> from;
    std::string_view type;
    std::optional<std::string_view> payload;
    const char* reply_type;  // nullptr: reset
  };
  const Case cases[] = {
      {"read", neighbour, kGetRouteToExitConfig, std::nullopt, "GetRouteToExitConfigResponse"},
      {"change", neighbour, kSetExitNodeConfig, R"({"enable":false})", "SetExitNodeConfigResponse"},
      {"payload of another record", neighbour, kSetExitNodeConfig, R"(["x"])", nullptr},
      {"a reply type", neighbour, "RenameConfigResponse", R"({"status":true})", nullptr},
      {"no neighbour", stranger, kSetRouteToExitConfig,
       R"({"enable":true,"exit_node":{"ip":"10.99.0.9"},"subnets":["0.0.0.0/0"]})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<base::Bytes> payload;
    if (c.payload) payload = base::Bytes(c.payload->begin(), c.payload->end());
    auto reply =
        sendCtlMsgWithResponse({.host = *c.from, .clock = clock_}, c.type, payload, OwnId());
    if (!c.reply_type) {
      EXPECT_FALSE(reply.has_value());
      continue;
    }
    ASSERT_TRUE(reply.has_value()) << reply.error().Message();
    auto msg = DecodeCtlMsg(*reply);
    ASSERT_TRUE(msg.has_value()) << msg.error().Message();
    EXPECT_EQ(msg->ctl_type, c.reply_type);
  }
  // The neighbour's change shows that accepted requests do reach the exchange, which gives the
  // absence of the stranger's change its meaning.
  EXPECT_THAT(exchange_->Calls(), ::testing::Contains(HasSubstr("SetExitNodeConfig(false)")));
  EXPECT_THAT(exchange_->Calls(), ::testing::Not(::testing::Contains(HasSubstr("SetRouteToExit"))))
      << "the stranger changed nothing";
}

TEST_F(TransportLoopbackTest, ASilentRequesterIsDroppedAfter10Seconds) {
  auto neighbour = PeerHost();
  plane_->RevLookup.Store(neighbour->ID().String(), "10.99.0.2");
  StartModule();
  // The module's own timer must be counted first. Only then does a count of two below prove that
  // the read deadline is armed.
  ASSERT_TRUE(clock_.AwaitTimers(1, base::seconds(10))) << "the broadcast ticker";
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::seconds(10));
  auto stream = neighbour->NewStream(ctx, plane_->Host->ID(), {std::string(kProtocol)});
  // The context bounds only the open, so it can end here while the stream stays in use.
  cancel();
  ASSERT_TRUE(stream.has_value()) << stream.error().Message();
  // Negotiation finishes with the first write: one byte, then nothing more.
  ASSERT_TRUE((*stream)->Write(base::AsSpan("{")).has_value());
  ASSERT_TRUE(clock_.AwaitTimers(2, base::seconds(10))) << "the read's deadline";
  // Nine seconds leave both timers pending; one more reaches the ten-second deadline. Advancing by
  // ten at once would not show that the receiver waits that long.
  clock_.Advance(base::seconds(9));
  EXPECT_EQ(clock_.PendingTimers(), 2u) << "still waiting";
  clock_.Advance(base::seconds(1));
  std::array<uint8_t, 64> buf{};
  auto read = (*stream)->Read(buf);
  ASSERT_FALSE(read.has_value()) << "got " << *read << " bytes";
  // An end of file would mean an orderly close. Any other error is taken as the reset.
  EXPECT_FALSE(read.error().Is(base::kEOF)) << "reset, not ended";
}

TEST_F(TransportLoopbackTest, AReplyBeyond64KiBFailsTheExchange) {
  std::string huge = R"({"ctl_type":"GetExitNodeConfigResponse","data":null,"error":""})";
  // Pads to 1,048,576 bytes, sixteen times the limit of 65,536. Trailing spaces keep the text
  // valid JSON, so only its size can make the exchange fail.
  huge.resize(size_t{1} << 20, ' ');
  auto peer = AnsweringPeer([huge](const std::string&) { return huge; });
  auto reply = sendCtlMsgWithResponse({.host = *plane_->Host, .clock = clock_}, kGetExitNodeConfig,
                                      std::nullopt, peer->ID().String());
  ASSERT_FALSE(reply.has_value());
  EXPECT_THAT(reply.error().Message(), HasSubstr("exceeds 65536 bytes"));
}

// A node that takes the connection and never answers: the open gives up after 10 s of the
// node's clock, and nothing was sent.
TEST_F(TransportLoopbackTest, OpeningGivesUpAfter10Seconds) {
  // The socket listens but nothing accepts. The kernel still completes the TCP handshake from the
  // backlog, so the dial connects and then waits for a negotiation that gets no answer.
  base::UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{
      .sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(::listen(silent.get(), 8), 0);
  // Binding to port 0 let the kernel choose a free port; this reads back which one, for the
  // address stored below.
  socklen_t len = sizeof(sa);
  ASSERT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const p2p::peer::ID target = testing::LoopbackHost()->ID();
  // The open finds its address in the peerstore, so this entry sends it to the silent socket.
  plane_->Host->Peerstore()->AddAddr(
      target,
      p2p::multiaddr::Multiaddr::Parse(fmt::format("/ip4/127.0.0.1/tcp/{}", ntohs(sa.sin_port)))
          .value(),
      p2p::peerstore::kPermanentAddrTTL);

  // The optional tells a call that has not returned from one that returned an error. It is
  // declared before the task that writes it, so it is destroyed after it.
  std::optional<base::Result<base::Bytes>> reply;
  // The task's context ends the open too, should the test fail half-way.
  base::Task request([&](const base::Context& ctx) {
    reply = sendCtlMsgWithResponse({.host = *plane_->Host, .clock = clock_, .ctx = ctx},
                                   kGetExitNodeConfig, std::nullopt, target.String());
  });
  // The deadline must be armed before the clock moves. Otherwise it would be counted from the
  // advanced time, and ten seconds in all would not reach it.
  ASSERT_TRUE(clock_.AwaitTimers(1, base::seconds(10)));
  clock_.Advance(base::seconds(9));
  // These 200 ms are real time, giving a sender that gives up early a chance to show it.
  EXPECT_FALSE(request.WaitFor(base::milliseconds(200))) << "still opening after 9 s";
  clock_.Advance(base::seconds(1));
  ASSERT_TRUE(request.WaitFor(base::seconds(10))) << "gave up at 10 s";
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(reply->has_value());
}

}  // namespace
}  // namespace zerla::agentToAgent
