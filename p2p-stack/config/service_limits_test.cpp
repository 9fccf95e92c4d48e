/*
 * Checks the stored service limits against a table written out in full, one row per entry, instead
 * of rebuilding them with the helpers of the code under test. TableOf picks the map a row belongs
 * to, and ExpectTheTable checks the map sizes and then every row. The test runs this on a
 * configuration that already had entries and on an empty one.
 */
#include "p2p-stack/config/service_limits.h"

#include <gtest/gtest.h>

namespace p2p {
namespace {

using resource_manager::BaseLimit;
using resource_manager::baseLimitConfig;
using resource_manager::BaseLimitIncrease;
using resource_manager::ScalingLimitConfig;

// Defined here and not taken from resource_manager, so that a changed constant there shows up as a
// failure. A value of 4 * kMiB is 4,194,304 bytes.
constexpr int64_t kMiB = 1'048'576;

// Names the map a row is looked up in. The same key may appear under two values, as "libp2p.ping"
// does for the service and for its peers.
enum class Table { kService, kServicePeer, kProtocol, kProtocolPeer };

// One line of the table as it is written down: streams, inbound, outbound and memory of the
// base and of the increase; every other field must be 0.
struct Row {
  Table table;
  const char* key;
  int32_t s, in, out;
  int64_t mem;
  int32_t inc_s, inc_in, inc_out;
  int64_t inc_mem;
};

// clang-format off
constexpr Row kRows[] = {
    {Table::kService, "libp2p.identify", 128, 64, 64, 4 * kMiB, 128, 64, 64, 4 * kMiB},
    {Table::kServicePeer, "libp2p.identify", 32, 16, 16, kMiB, 0, 0, 0, 0},
    {Table::kProtocol, "/ipfs/id/1.0.0", 128, 64, 64, 4 * kMiB, 128, 64, 64, 4 * kMiB},
    {Table::kProtocol, "/ipfs/id/push/1.0.0", 128, 64, 64, 4 * kMiB, 128, 64, 64, 4 * kMiB},
    {Table::kProtocolPeer, "/ipfs/id/1.0.0", 32, 16, 16, 8'590'458'880, 0, 0, 0, 0},
    {Table::kProtocolPeer, "/ipfs/id/push/1.0.0", 32, 16, 16, 8'590'458'880, 0, 0, 0, 0},
    {Table::kService, "libp2p.ping", 64, 64, 64, 4 * kMiB, 64, 64, 64, 4 * kMiB},
    {Table::kProtocol, "/ipfs/ping/1.0.0", 64, 64, 64, 4 * kMiB, 64, 64, 64, 4 * kMiB},
    {Table::kServicePeer, "libp2p.ping", 4, 2, 3, 8'590'458'880, 0, 0, 0, 0},
    {Table::kProtocolPeer, "/ipfs/ping/1.0.0", 4, 2, 3, 8'590'458'880, 0, 0, 0, 0},
    {Table::kService, "libp2p.autonat", 64, 64, 64, 4 * kMiB, 4, 4, 4, 2 * kMiB},
    {Table::kProtocol, "/libp2p/autonat/1.0.0", 64, 64, 64, 4 * kMiB, 4, 4, 4, 2 * kMiB},
    {Table::kServicePeer, "libp2p.autonat", 2, 2, 2, kMiB, 0, 0, 0, 0},
    {Table::kProtocolPeer, "/libp2p/autonat/1.0.0", 2, 2, 2, kMiB, 0, 0, 0, 0},
    {Table::kService, "libp2p.holepunch", 64, 32, 32, 4 * kMiB, 16, 8, 8, 4 * kMiB},
    {Table::kProtocol, "/libp2p/dcutr", 64, 32, 32, 4 * kMiB, 16, 8, 8, 4 * kMiB},
    {Table::kServicePeer, "libp2p.holepunch", 2, 2, 2, kMiB, 0, 0, 0, 0},
    {Table::kProtocolPeer, "/libp2p/dcutr", 2, 2, 2, kMiB, 0, 0, 0, 0},
    {Table::kService, "libp2p.relay/v2", 256, 256, 256, 16 * kMiB, 256, 256, 256, 16 * kMiB},
    {Table::kServicePeer, "libp2p.relay/v2", 64, 64, 64, kMiB, 0, 0, 0, 0},
    {Table::kProtocol, "/libp2p/circuit/relay/0.2.0/hop", 640, 640, 640, 16 * kMiB, 640, 640, 640, 16 * kMiB},
    {Table::kProtocol, "/libp2p/circuit/relay/0.2.0/stop", 640, 640, 640, 16 * kMiB, 640, 640, 640, 16 * kMiB},
    {Table::kProtocolPeer, "/libp2p/circuit/relay/0.2.0/hop", 128, 128, 128, 32 * kMiB, 0, 0, 0, 0},
    {Table::kProtocolPeer, "/libp2p/circuit/relay/0.2.0/stop", 128, 128, 128, 32 * kMiB, 0, 0, 0, 0},
};
// clang-format on

const std::map<std::string, baseLimitConfig>& TableOf(const ScalingLimitConfig& cfg, Table t) {
  // The chosen table must be present, since it is dereferenced without a check; ExpectTheTable
  // asserts this for all four first.
  switch (t) {
    case Table::kService:
      return *cfg.service;
    case Table::kServicePeer:
      return *cfg.servicePeer;
    case Table::kProtocol:
      return *cfg.protocol;
    case Table::kProtocolPeer:
      return *cfg.protocolPeer;
  }
  // Reached for no named value of Table; it gives the function a result on every path.
  return *cfg.service;
}

void ExpectTheTable(const ScalingLimitConfig& cfg) {
  // A failed ASSERT returns from this helper, not from the test that called it, so the caller goes
  // on.
  ASSERT_TRUE(cfg.service && cfg.servicePeer && cfg.protocol && cfg.protocolPeer);
  // The loop below finds missing or wrong rows but not extra ones. The exact sizes, 5 + 5 + 7 + 7,
  // match the 24 rows of kRows and rule those out.
  EXPECT_EQ(cfg.service->size(), 5u);
  EXPECT_EQ(cfg.servicePeer->size(), 5u);
  EXPECT_EQ(cfg.protocol->size(), 7u);
  EXPECT_EQ(cfg.protocolPeer->size(), 7u);
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.key);
    const auto& table = TableOf(cfg, row.table);
    auto it = table.find(row.key);
    ASSERT_NE(it, table.end());
    EXPECT_EQ(it->second.Base, BaseLimit(row.s, row.in, row.out, 0, 0, 0, 0, row.mem));
    // Increase fields that are not named here are zero, so an unexpected connection or descriptor
    // increase fails too.
    EXPECT_EQ(it->second.Increase, (BaseLimitIncrease{.Streams = row.inc_s,
                                                      .StreamsInbound = row.inc_in,
                                                      .StreamsOutbound = row.inc_out,
                                                      .Memory = row.inc_mem}));
  }
}

// Entries are stored, not added up: twice gives the same tables, and an entry that was there
// under the same key is replaced while the rows and other entries stay.
TEST(SetDefaultServiceLimitsTest, TwiceGivesTheTableRowByRow) {
  ScalingLimitConfig cfg = resource_manager::DefaultScalingLimits();
  // Every field is 1, including those the table leaves at 0, so a value that was added to or only
  // partly overwritten would show in the comparison.
  cfg.AddServiceLimit("libp2p.ping", BaseLimit(1, 1, 1, 1, 1, 1, 1, 1), {});
  cfg.AddServiceLimit("my.service", BaseLimit(9, 9, 9, 0, 0, 0, 0, 9), {});
  SetDefaultServiceLimits(cfg);
  SetDefaultServiceLimits(cfg);

  // The five services of the table and "my.service". The latter is then erased so that the sizes
  // in ExpectTheTable fit.
  ASSERT_EQ(cfg.service->size(), 6u);
  EXPECT_EQ(cfg.service->at("my.service").Base.Streams, 9);
  cfg.service->erase("my.service");
  ExpectTheTable(cfg);
  // The limits outside the four tables must come through both calls unchanged.
  EXPECT_EQ(cfg.system.Base, resource_manager::DefaultScalingLimits().system.Base);
  EXPECT_FALSE(cfg.peer.has_value());

  // Starts without the default limits, so the calls themselves must create the four tables.
  ScalingLimitConfig empty;
  SetDefaultServiceLimits(empty);
  ExpectTheTable(empty);
}

}  // namespace
}  // namespace p2p
