/*
 * Runs the node's own configuration through its life: no row, a first identity, settings on top, a
 * second identity, a database that refuses writes and a damaged key. Most steps go through Init,
 * GetCfg and UpdateCfg, and the raw row is read beside them where the stored form differs from the
 * returned one. Init has to come first in a test, since reads and updates fail without its row.
 */
#include "internal/dataPlane/cfg/own_cfg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/dataPlane/cfg/tables.h"
#include "internal/dataPlane/cfg/testing/temp_store.h"
#include "internal/system/platform.h"
#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/core/peer/peer_id.h"

namespace zerla::cfg {
namespace {

class OwnCfgTest : public testing::TempStoreTest {};

TEST_F(OwnCfgTest, InitMakesAnIdentityThatGetCfgReadsBack) {
  EXPECT_FALSE(GetCfg().has_value()) << "no configuration before the first Init";

  auto made = Init("dp-tun0");
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_EQ(made->Iface, "dp-tun0");

  auto stored = Db()->First<CfgDB>();
  ASSERT_TRUE(stored.has_value());
  // The column keeps its format: padded standard base64 of the serialised key.
  EXPECT_THAT(stored->PrivateKey, ::testing::MatchesRegex("[A-Za-z0-9+/]+=*"));
  // Padded base64 turns each started group of 3 bytes into 4 characters: 68 bytes make 23 groups
  // and so 92 characters. Any other remainder would mean that padding was lost.
  EXPECT_EQ(stored->PrivateKey.size() % 4, 0u);

  auto cfg = GetCfg();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->Id, made->Id);
  // Compares the bytes Init returned with those that went through the text column and back.
  EXPECT_EQ(cfg->PrivateKey, made->PrivateKey);
  auto key = p2p::crypto::UnmarshalPrivateKey(cfg->PrivateKey);
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  EXPECT_EQ((*key)->Type(), p2p::crypto::KeyType::Ed25519);
  // Derives the ID again from the stored key, which shows that the two columns belong to one
  // identity.
  auto id = p2p::peer::IDFromPrivateKey(**key);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->String(), cfg->Id);
}

TEST_F(OwnCfgTest, ASecondInitReplacesIdentityAndAddress) {
  auto first = Init("dp-tun0");
  ASSERT_TRUE(first.has_value());
  // Gives the second Init something to clear; without it the empty address below would prove
  // nothing.
  ASSERT_TRUE(UpdateCfg(Node{.IpAddr = "10.0.0.1/24"}).has_value());
  auto second = Init("dp-tun0");
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->Id, first->Id);
  auto cfg = GetCfg();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Id, second->Id);
  EXPECT_EQ(cfg->IpAddr, "");
  EXPECT_EQ(Db()->Count<CfgDB>().value(), 1);
}

TEST_F(OwnCfgTest, InitFailsWhenItsIdentityCannotBeStored) {
  auto first = Init("dp-tun0");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(Db()->Exec("PRAGMA query_only = ON").has_value());
  auto made = Init("dp-tun0");
  ASSERT_FALSE(made.has_value()) << "an identity nobody stored";
  EXPECT_THAT(made.error().Message(), ::testing::HasSubstr("readonly"));
  // The drop was refused as well, so the first identity must have survived the failed call.
  EXPECT_EQ(GetCfg().value().Id, first->Id);
}

TEST_F(OwnCfgTest, UpdateCfgSetsTheTenSettingsAndKeepsTheIdentity) {
  EXPECT_FALSE(UpdateCfg(Node{}).has_value()) << "nothing to update before Init";
  auto made = Init("dp-tun0");
  ASSERT_TRUE(made.has_value());
  // Id and ExpireTime are filled in to show that UpdateCfg drops them: the expected record below
  // has the ID from Init, and Cfg is given no expiry.
  const Node node{.IpAddr = "10.0.0.1/24",
                  .Id = "ignored",
                  .DeviceName = "edge",
                  .OS = "OpenWrt",
                  .LAN = {"192.168.1.0/24", "192.168.2.0/24"},
                  .ExitNode = true,
                  .RouteToExit = "",
                  .DNS = "9.9.9.9",
                  .SiteName = "lab",
                  .Auth = true,
                  .AuthTimeout = 3600,
                  .ExpireTime = "ignored too"};
  auto updated = UpdateCfg(node);
  ASSERT_TRUE(updated.has_value()) << updated.error().Message();
  // LAN goes in as a list of two subnets and comes out as one text joined by a comma.
  const Cfg want{.Iface = "dp-tun0",
                 .IpAddr = "10.0.0.1/24",
                 .DeviceName = "edge",
                 .OS = "OpenWrt",
                 .Id = made->Id,
                 .PrivateKey = made->PrivateKey,
                 .LAN = "192.168.1.0/24,192.168.2.0/24",
                 .ExitNode = true,
                 .RouteToExit = "",
                 .DNS = "9.9.9.9",
                 .SiteName = "lab",
                 .Auth = true,
                 .AuthTimeout = 3600};
  EXPECT_TRUE(*updated == want);

  // Written after UpdateCfg stored an empty route, so the checks below show that this column
  // changed and its neighbours did not.
  ASSERT_TRUE(UpdateRouteToExitNode("10.0.0.9").has_value());
  auto stored = Db()->First<CfgDB>();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->DeviceName, "edge");
  EXPECT_EQ(stored->RouteToExit, "10.0.0.9");
  EXPECT_EQ(stored->AuthTimeout, 3600u);

  // Reads show this host's OS and the configured host name, not the stored texts.
  const configModel::ConfigOutput before = config::RuntimeConfig();
  // The runtime configuration is shared by the whole process, so a changed copy is installed and
  // the original kept for putting back.
  configModel::ConfigOutput runtime = before;
  runtime.HostName = "router-7";
  ASSERT_TRUE(config::UpdateZerlaAgentCfg(runtime).has_value());
  auto cfg = GetCfg();
  ASSERT_TRUE(config::UpdateZerlaAgentCfg(before).has_value());
  // Checked only after the original configuration is back: a failing ASSERT leaves the test at
  // once and would otherwise leave "router-7" to later tests.
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->DeviceName, "router-7");
  EXPECT_EQ(cfg->OS, system::GetOS().text);
  EXPECT_EQ(cfg->RouteToExit, "10.0.0.9");
}

TEST_F(OwnCfgTest, AKeyThatIsNotBase64FailsTheReads) {
  ASSERT_TRUE(Init("dp-tun0").has_value());
  // The asterisk is outside the base64 alphabet, so decoding must fail. No condition is needed, as
  // the table holds one row.
  ASSERT_TRUE(Db()->Update<CfgDB>("", {}, {{"private_key", "not*base64"}}).has_value());
  EXPECT_FALSE(GetCfg().has_value());
  // UpdateCfg builds its result from the same row and therefore meets the same decoding error.
  EXPECT_FALSE(UpdateCfg(Node{}).has_value());
}

}  // namespace
}  // namespace zerla::cfg
