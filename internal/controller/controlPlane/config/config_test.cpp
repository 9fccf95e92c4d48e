/*
 * Runs the stored configuration against a temporary database. The cases cover replacing a row in
 * each table, reading when the table or the row is missing, the text form of the private key, and
 * a save that fails halfway. Results are read back through the same getters that the control plane
 * uses, with row counts and raw SQL where a getter alone would hide a mistake.
 */
#include "internal/controller/controlPlane/config/config.h"

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/dataPlane/cfg/testing/temp_store.h"
#include "internal/database/handle.h"
#include "p2p-stack/multiformats/multibase.h"

namespace zerla::controlPlane::config {
namespace {

using controllerModel::CfgDB;
using controllerModel::PeerCfgDB;
using controllerModel::SecureOptionDB;

class ControlPlaneConfigTest : public cfg::testing::TempStoreTest {};

// A failed count is not handled: value() then throws, which fails the test.
template <typename R>
int64_t Rows() {
  return database::Database()->Count<R>().value();
}

// One save, a second save, and what a read must then give, for each of the three tables.
struct StoreCase {
  std::string name;
  // Held as functions so that the saves run in the loop below, one table after the other, and not
  // while the list is being built.
  std::function<base::Result<void>()> first;
  std::function<base::Result<void>()> second;
  std::function<void()> check;
};

TEST_F(ControlPlaneConfigTest, TwoSavesLeaveOneRowWithTheSecondValues) {
  const base::Bytes key1 = {1, 2, 3};
  // A leading zero byte and a length that is no multiple of three: the encoding must keep the
  // first and pad for the second.
  const base::Bytes key2 = {0, 0xff, 0x10, 0x7f};
  const std::vector<StoreCase> cases = {
      {"node", [&] { return SaveNodeCfg("cp-tun0", "100.64.0.2/10", "peer-a", key1); },
       [&] { return SaveNodeCfg("cp-tun1", "100.64.0.3/10", "peer-b", key2); },
       [] {
         auto row = GetNodeCfg();
         // ASSERT returns from this lambda only, so the loop still goes on to the other tables.
         ASSERT_TRUE(row.has_value()) << row.error().Message();
         EXPECT_EQ(row->Iface, "cp-tun1");
         EXPECT_EQ(row->IpAddr, "100.64.0.3/10");
         EXPECT_EQ(row->Id, "peer-b");
         // 00 ff 10 gives "AP8Q"; the single byte 7f left over gives "fw" and two padding signs.
         // No multibase prefix stands in front.
         EXPECT_EQ(row->PrivateKey, "AP8Qfw==");
         // One row after two saves shows that the second replaced the first and was not added
         // beside it.
         EXPECT_EQ(Rows<CfgDB>(), 1);
       }},
      {"peer", [] { return SavePeerCfg("ctl-a", "100.64.0.1"); },
       [] { return SavePeerCfg("ctl-b", "100.64.0.9"); },
       [] {
         auto row = GetPeerCfg();
         ASSERT_TRUE(row.has_value()) << row.error().Message();
         EXPECT_EQ(row->Id, "ctl-b");
         EXPECT_EQ(row->IpAddr, "100.64.0.9");
         EXPECT_EQ(Rows<PeerCfgDB>(), 1);
       }},
      // The arguments are in their own order (DHT, relay, hole punch, mDNS), not the columns'.
      {"secure options", [] { return SaveSecureOption(false, true, true, false); },
       [] { return SaveSecureOption(true, false, false, true); },
       [] {
         auto row = GetSecureOption();
         ASSERT_TRUE(row.has_value());
         EXPECT_TRUE(row->DisableDHT);
         EXPECT_FALSE(row->DisableRelayTransport);
         EXPECT_FALSE(row->DisableUDPHolePunch);
         EXPECT_TRUE(row->DisableMDNS);
         // Reads the columns by their SQL names, because a field tied to the wrong column would
         // still come back right through the struct. The second save inverts each switch of the
         // first, so all four values have to change.
         auto raw = database::Database()->Query(
             "SELECT disable_dht, disable_relay_transport, disable_udp_hole_punch, disable_mdns "
             "FROM control_plane_secure_option_table");
         ASSERT_TRUE(raw.has_value());
         std::vector<int64_t> columns;
         for (const auto& value : raw->at(0)) columns.push_back(std::get<int64_t>(value.Data()));
         EXPECT_THAT(columns, ::testing::ElementsAre(1, 0, 0, 1));
         EXPECT_EQ(Rows<SecureOptionDB>(), 1);
       }},
  };
  for (const StoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.first().has_value());
    ASSERT_TRUE(c.second().has_value());
    c.check();
  }
}

TEST_F(ControlPlaneConfigTest, ReadsWithoutTablesOrRows) {
  // No table at all, as after a leave request.
  EXPECT_FALSE(GetNodeCfg().has_value());
  EXPECT_FALSE(GetPeerCfg().has_value());
  // Unlike the two reads above, this one succeeds without a table and gives the defaults.
  auto switches = GetSecureOption();
  ASSERT_TRUE(switches.has_value());
  EXPECT_FALSE(switches->DisableDHT || switches->DisableRelayTransport ||
               switches->DisableUDPHolePunch || switches->DisableMDNS);
  // The reads do not make the tables.
  EXPECT_FALSE(Db()->HasTable<CfgDB>().value());
  EXPECT_FALSE(Db()->HasTable<SecureOptionDB>().value());

  // A table without a row.
  ASSERT_TRUE(Db()->AutoMigrate<CfgDB>().has_value());
  // With the table present but empty, the error must be the specific "record not found", which
  // callers can tell from a store error.
  auto none = GetNodeCfg();
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(database::ErrRecordNotFound()));
}

TEST_F(ControlPlaneConfigTest, PrivateKeyDecodesToTheBytesGiven) {
  base::Bytes key(68);
  // The cast wraps modulo 256 (i = 7 gives 270, stored as 14), so the key has bytes from the whole
  // range. Its 68 bytes leave two over after 22 groups of three, which brings in padding.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 37 + 11);
  ASSERT_TRUE(SaveNodeCfg("cp-tun0", "100.64.0.2/10", "peer", key).has_value());
  auto row = GetNodeCfg();
  ASSERT_TRUE(row.has_value());
  namespace mf = p2p::multiformats;
  // The column has no multibase prefix, so it is put back before decoding.
  auto decoded = mf::MultibaseDecode(
      fmt::format("{}{}", static_cast<char>(mf::Encoding::kBase64Pad), row->PrivateKey));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->data, key);
}

TEST_F(ControlPlaneConfigTest, AFailedInsertKeepsTheOldRow) {
  ASSERT_TRUE(SavePeerCfg("ctl-a", "100.64.0.1").has_value());
  auto pages = Db()->Query("PRAGMA page_count");
  ASSERT_TRUE(pages.has_value());
  const int64_t page_count = std::get<int64_t>(pages->at(0).at(0).Data());
  ASSERT_TRUE(Db()->Exec(fmt::format("PRAGMA max_page_count = {}", page_count)).has_value());

  // A peer ID of 20 KB needs pages the file may not grow to: the insert fails after the drop.
  auto failed = SavePeerCfg(std::string(20000, 'x'), "100.64.0.9");
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Message(), ::testing::HasSubstr("full"));
  // The old row being readable shows that the drop was rolled back together with the failed
  // insert.
  auto row = GetPeerCfg();
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Id, "ctl-a");
  EXPECT_EQ(row->IpAddr, "100.64.0.1");
  EXPECT_EQ(Rows<PeerCfgDB>(), 1);
}

}  // namespace
}  // namespace zerla::controlPlane::config
