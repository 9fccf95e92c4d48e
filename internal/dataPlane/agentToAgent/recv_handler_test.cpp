/*
 * Feeds in-memory streams to a Receiver and checks what it writes back, whether it resets the
 * stream, and what changed in the exchange, the configuration or the settings store. Request
 * builds the message text, Serve runs the handler to its end on the calling thread, and Reply
 * decodes the answer. The exchange returns outcomes that a test sets as plain fields, and records
 * its calls as text. Renames and infos are checked in the configuration and the cfg store instead.
 */
#include "internal/dataPlane/agentToAgent/recv_handler.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs_root.h"
#include "internal/config/config.h"
#include "internal/config/paths.h"
#include "internal/dataPlane/agentToAgent/testing/agent_test.h"
#include "internal/dataPlane/cfg/node_settings.h"
#include "internal/dataPlane/cfg/peers.h"
#include "internal/dataPlane/forwarding/testing/peer_stream.h"
#include "p2p-stack/core/crypto/ed25519.h"

namespace zerla::agentToAgent {
namespace {

using forwarding::testing::PeerStream;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A fresh random key gives an identity nothing else knows, so the peer is a neighbour just when a
// test makes it one.
p2p::peer::ID NewPeer() {
  auto key = p2p::crypto::GenerateEd25519Key(p2p::crypto::SecureRandom).value();
  return p2p::peer::IDFromPrivateKey(*key.priv).value();
}

// Without `payload` the message's `data` stays unset, which is how reads are sent; a change sent
// that way is one of the reset cases. Type and payload are not checked here, so tests can send
// unknown types and malformed records.
std::string Request(std::string_view type, std::optional<std::string_view> payload = {}) {
  CtlMsg msg{.ctl_type = std::string(type)};
  if (payload) msg.data = base::Bytes(payload->begin(), payload->end());
  return EncodeCtlMsg(msg);
}

// The receiver's tests over in-memory streams from a joined neighbour: what it answers, what it
// resets, what it changes.
class RecvHandlerTest : public testing::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    neighbour_ = NewPeer();
    // A RevLookup entry alone makes this peer a joined neighbour; SetUp stores nothing for it in
    // cfg.
    plane_->RevLookup.Store(neighbour_.String(), "10.99.0.2");
    receiver_ = std::make_shared<Receiver>(*plane_, exchange_, base::Background());
  }

  // Without `from` the sender is the joined neighbour. The close is checked here, so answered and
  // reset streams alike must be closed exactly once.
  std::shared_ptr<PeerStream> Serve(std::string_view input,
                                    std::optional<p2p::peer::ID> from = {}) {
    auto stream = std::make_shared<PeerStream>(from.value_or(neighbour_),
                                               base::Bytes(input.begin(), input.end()));
    receiver_->RecvHandler(stream);
    EXPECT_EQ(stream->Closes(), 1) << "closed on every way out";
    return stream;
  }

  // The reply written on `stream`, decoded.
  CtlMsg Reply(const PeerStream& stream) {
    auto reply = DecodeCtlMsg(stream.Written());
    EXPECT_TRUE(reply.has_value()) << reply.error().Message();
    // An undecodable reply has already failed the test; the empty message lets the caller's checks
    // go on without touching a missing value.
    return reply.value_or(CtlMsg{});
  }

  p2p::peer::ID neighbour_;
  std::shared_ptr<Receiver> receiver_;
};

TEST_F(RecvHandlerTest, AnswersReadsFromTheOwnSettingsWithTheirStatusAndError) {
  // Status false goes in and status true is expected back, with the failure reported in `error`
  // alone.
  exchange_->exit_node = {.value = {.enable = true, .status = false},
                          .error = base::Error("database is locked")};
  exchange_->route_to_exit = {.value = {.enable = true, .subnets = {"0.0.0.0/0"}, .status = true}};
  exchange_->lan_sharing = {.error = base::Error("no bridge")};

  CtlMsg exit_node = Reply(*Serve(Request(kGetExitNodeConfig)));
  EXPECT_EQ(exit_node.ctl_type, "GetExitNodeConfigResponse");
  EXPECT_EQ(exit_node.error, "database is locked");
  EXPECT_EQ(DecodeRecord<ExitNodeModeOutput>(exit_node.data).value(),
            (ExitNodeModeOutput{.enable = true, .status = true}))
      << "the exit-node reply always says status true";

  CtlMsg route = Reply(*Serve(Request(kGetRouteToExitConfig)));
  EXPECT_EQ(route.ctl_type, "GetRouteToExitConfigResponse");
  EXPECT_EQ(route.error, "");
  EXPECT_EQ(DecodeRecord<RouteToExitOutput>(route.data).value(), exchange_->route_to_exit.value);

  CtlMsg lan = Reply(*Serve(Request(kGetLANSubnetSharingConfig)));
  EXPECT_EQ(lan.ctl_type, "GetLANSubnetSharingConfigResponse");
  EXPECT_EQ(lan.error, "no bridge");
  // `lan_sharing` was given just an error, so the default record with status false is sent beside
  // it.
  EXPECT_FALSE(DecodeRecord<LANSubnetSharingOutput>(lan.data).value().status);

  // The own ID in these calls shows that the node's own settings are read, not its copy of the
  // asking neighbour's.
  EXPECT_THAT(exchange_->Calls(),
              ElementsAre("GetExitNodeConfig " + OwnId(), "GetRouteToExitConfig " + OwnId(),
                          "GetLANSubnetSharingConfig " + OwnId()));
}

TEST_F(RecvHandlerTest, ChangesTheOwnSettingsAndAnswersTheirOutcome) {
  exchange_->change = {.value = false, .error = base::Error("Home Node cannot be enabled")};
  struct Case {
    std::string_view type;
    std::string_view payload;
    std::string call;
  };
  // The `call` text shows what was decoded from the payload: a list of one subnet, the exit's IP,
  // and a null `subnets` that is accepted.
  const Case cases[] = {
      {kSetExitNodeConfig, R"({"enable":true})", "SetExitNodeConfig(true)"},
      {kSetLANSubnetSharingConfig, R"({"enable":true,"list":[{"subnet":"192.168.1.0/24"}]})",
       "SetLANSubnetSharingConfig(true, 1 subnets)"},
      {kSetRouteToExitConfig, R"({"enable":true,"exit_node":{"ip":"10.99.0.2"},"subnets":null})",
       "SetRouteToExitConfig(true, 10.99.0.2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    CtlMsg reply = Reply(*Serve(Request(c.type, c.payload)));
    EXPECT_EQ(reply.ctl_type, ResponseType(c.type));
    EXPECT_EQ(reply.error, "Home Node cannot be enabled");
    EXPECT_EQ(DecodeRecord<Output>(reply.data).value(), Output{.status = false});
    // Calls accumulate over the loop, so the last one belongs to this case.
    EXPECT_EQ(exchange_->Calls().back(), c.call + " " + OwnId());
  }
}

// Whatever does not decode, and every type that is not a request, gets no reply.
TEST_F(RecvHandlerTest, ResetsWhatItCannotAnswer) {
  // The inputs fail at different depths: as a message, by a missing or mistyped payload, or by a
  // type that is no request. A response type has to be refused even with a well-formed record.
  const std::string cases[] = {
      "not json",
      Request(kSetExitNodeConfig),                     // no payload
      Request(kSetExitNodeConfig, R"({"enable":1})"),  // not an ExitNodeModeInput
      Request(kSetRouteToExitConfig, R"([])"),         // not a record
      Request(kRenameConfig, "{"),                     // not JSON
      Request(kAgentToAgentInfo, R"({"id":5})"),       // wrong type
      Request("RenameConfigResponse", R"({"status":true})"),
      Request("GetExitNodeConfigResponse"),
      Request(""),
  };
  for (const std::string& in : cases) {
    SCOPED_TRACE(in);
    auto stream = Serve(in);
    EXPECT_EQ(stream->Resets(), 1);
    EXPECT_TRUE(stream->Written().empty());
  }
  EXPECT_TRUE(exchange_->Calls().empty());
}

TEST_F(RecvHandlerTest, ServesOnlyStoredOrJoinedNeighbours) {
  const p2p::peer::ID stored = NewPeer();
  // Stored in cfg but absent from RevLookup, the reverse of `neighbour_`, so the loop below shows
  // that either is enough.
  ASSERT_TRUE(cfg::SetupPeer2Cfg("add", {.Id = stored.String(), .IpAddr = "10.99.0.3"}));
  const p2p::peer::ID stranger = NewPeer();

  auto refused = Serve(Request(kSetRouteToExitConfig, R"({"enable":true})"), stranger);
  EXPECT_EQ(refused->Resets(), 1);
  EXPECT_EQ(refused->Reads(), 0) << "reset unread";
  EXPECT_TRUE(exchange_->Calls().empty()) << "nothing changed";

  for (const p2p::peer::ID& from : {neighbour_, stored}) {
    auto served = Serve(Request(kGetExitNodeConfig), from);
    EXPECT_EQ(served->Resets(), 0);
    EXPECT_EQ(Reply(*served).ctl_type, "GetExitNodeConfigResponse");
  }

  // Once the run is over the handler only resets, also for neighbours.
  receiver_->Stop();
  EXPECT_EQ(Serve(Request(kGetExitNodeConfig))->Resets(), 1);
}

TEST_F(RecvHandlerTest, ReadsAMessageOfUpTo64KiB) {
  // Padded with spaces after the object, which JSON allows.
  std::string at_limit = Request(kGetExitNodeConfig);
  at_limit.resize(kMaxMessageBytes, ' ');
  auto served = Serve(at_limit);
  EXPECT_EQ(served->Resets(), 0);
  EXPECT_EQ(Reply(*served).ctl_type, "GetExitNodeConfigResponse");

  // One byte over the bound, and 1 MiB, far beyond it. The leading object is complete in both, so
  // a handler that cut the input at the bound and decoded what it had would answer; it has to
  // refuse instead.
  for (size_t size : {kMaxMessageBytes + 1, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    std::string over = Request(kGetExitNodeConfig);
    over.resize(size, ' ');
    auto refused = Serve(over);
    EXPECT_EQ(refused->Resets(), 1);
    EXPECT_TRUE(refused->Written().empty());
  }
}

TEST_F(RecvHandlerTest, AFailedReplyWriteResetsTheStream) {
  auto stream = std::make_shared<PeerStream>(neighbour_, base::Bytes());
  const std::string in = Request(kGetExitNodeConfig);
  stream = std::make_shared<PeerStream>(neighbour_, base::Bytes(in.begin(), in.end()));
  // Must be set before the handler runs, which is why this test calls RecvHandler itself instead
  // of using Serve.
  stream->FailWrites();
  receiver_->RecvHandler(stream);
  EXPECT_EQ(stream->Writes(), 1);
  EXPECT_EQ(stream->Resets(), 1);
}

TEST_F(RecvHandlerTest, RenameAnswersStatusTrueAndCarriesARefusalOrFailureInError) {
  struct Case {
    const char* name;
    std::string device_name;
    const char* error;  // nullptr: renamed
  };
  // The limit counts bytes: 64 pass, 65 do not. "\xc2\x85" is U+0085 in UTF-8, a control character
  // outside ASCII, while the two bytes of "ü" form a letter, so the check must judge decoded
  // characters and not refuse bytes above 0x7f.
  const Case cases[] = {
      {"64 bytes", std::string(64, 'r'), nullptr},
      {"65 bytes", std::string(65, 'r'), "exceeds 64"},
      {"newline", "r1\nhost_name: x", "control character"},
      {"C1 control", "r1\xc2\x85", "control character"},
      {"non-ASCII letters", "Büro-Router", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = config::RuntimeConfig().HostName;
    CtlMsg reply = Reply(
        *Serve(Request(kRenameConfig, nlohmann::json({{"device_name", c.device_name}}).dump())));
    EXPECT_EQ(reply.ctl_type, "RenameConfigResponse");
    // Status is true even for a refusal, so a caller has to look at `error` to learn the outcome.
    EXPECT_EQ(DecodeRecord<Output>(reply.data).value(), Output{.status = true});
    if (c.error) {
      EXPECT_THAT(reply.error, HasSubstr(c.error));
      EXPECT_EQ(config::RuntimeConfig().HostName, before);
    } else {
      EXPECT_EQ(reply.error, "");
      EXPECT_EQ(config::RuntimeConfig().HostName, c.device_name);
    }
  }

  // A configuration file that cannot be written: a directory in its place.
  const std::filesystem::path file = config::ConfigDir() / config::kConfigFileName;
  // The file has to go first, as a directory cannot be created at a path that a regular file
  // holds. The child then keeps the directory from being empty, so it cannot simply be replaced.
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "in-the-way");
  CtlMsg failed = Reply(*Serve(Request(kRenameConfig, R"({"device_name":"r2"})")));
  EXPECT_EQ(DecodeRecord<Output>(failed.data).value(), Output{.status = true});
  EXPECT_THAT(failed.error, HasSubstr("failed to write file"));
  EXPECT_TRUE(exchange_->Calls().empty()) << "a rename goes to the configuration directly";
}

AgentToAgentInfo InfoOf(const std::string& id) {
  return {.id = id,
          .device_info = {.DeviceName = "r2", .OS = "OpenWrt"},
          .exit_node_mode = {.enable = true},
          .lan_subnet_sharing = {.enable = true,
                                 .list = {{.Subnet = "192.168.2.0/24", .Enable = true}}},
          .route_to_exit = {.enable = true,
                            .exit_node = {.DeviceName = "r3", .Ip = "10.99.0.3"},
                            .subnets = {"0.0.0.0/0"}}};
}

// The four copies of a node as the store holds them.
struct Copies {
  cfg::DeviceInfo device;
  bool exit_node;
  cfg::LANSubnetSharing lan;
  cfg::RouteToExit route;
  bool operator==(const Copies&) const = default;
};
Copies Stored(const std::string& id) {
  return {cfg::GetDeviceInfo(id), cfg::GetExitNode(id).value(),
          cfg::GetLANSubnetSharing(id).value(), cfg::GetRouteToExit(id).value()};
}

TEST_F(RecvHandlerTest, StoresTheInfoOfItsSenderUnlessAChangeForItWaits) {
  const std::string id = neighbour_.String();
  const AgentToAgentInfo info = InfoOf(id);
  auto stored = Serve(Request(kAgentToAgentInfo, nlohmann::json(info).dump()));
  EXPECT_EQ(stored->Resets(), 0);
  EXPECT_TRUE(stored->Written().empty()) << "an info gets no reply";
  EXPECT_EQ(Stored(id), (Copies{.device = {.DeviceName = "r2", .OS = "OpenWrt"},
                                .exit_node = true,
                                .lan = {.enable = true, .subnets = info.lan_subnet_sharing.list},
                                .route = {.enable = true,
                                          .exit_node = {.DeviceName = "r3", .Ip = "10.99.0.3"},
                                          .subnets = {"0.0.0.0/0"}}}));

  // A change for the node waits: its older state must not overwrite it.
  cfg::SaveAgentToAgentPendingTask(id);
  // Makes the stored exit node differ from the info, which says true; otherwise an overwrite would
  // go unnoticed.
  ASSERT_TRUE(cfg::SaveExitNode(false, id));
  const Copies waiting = Stored(id);
  // The info is skipped without a reset: a waiting change is no error of the sender.
  EXPECT_EQ(Serve(Request(kAgentToAgentInfo, nlohmann::json(info).dump()))->Resets(), 0);
  EXPECT_EQ(Stored(id), waiting);
  EXPECT_EQ(LogLines("Processing pending task for agent to agent info from " + id).size(), 1u);
}

TEST_F(RecvHandlerTest, RefusesAnInfoThatNamesAnotherNode) {
  const std::string third = NewPeer().String();
  const Copies before = Stored(third);
  // The sender is `neighbour_` while the info names `third`; a neighbour may report on itself
  // alone.
  auto refused = Serve(Request(kAgentToAgentInfo, nlohmann::json(InfoOf(third)).dump()));
  EXPECT_EQ(refused->Resets(), 1);
  EXPECT_EQ(Stored(third), before);
  // Also rules out that the info was filed under its sender.
  EXPECT_EQ(cfg::GetDeviceInfoList().value().size(), 0u) << "no device info stored for anyone";
}

}  // namespace
}  // namespace zerla::agentToAgent
