/*
 * Pins the database schema that the table types produce: column names in their order, indexes, and
 * the form of the primary keys. The single test migrates the types into an empty temporary
 * database, asks SQLite's own catalogue what was created, and compares the answers with a
 * hand-written list of cases. The fixture runs those queries and renders an index as a short text,
 * so a mismatch shows up as a plain difference between strings. Changing a stored column or index
 * needs a matching change in that list.
 */
#include "internal/dataPlane/cfg/tables.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/dataPlane/cfg/testing/temp_store.h"

namespace zerla::cfg {
namespace {

// The helpers use EXPECT rather than ASSERT because a fatal assertion can only appear in a
// function returning void, and two of them return values.
class TablesTest : public testing::TempStoreTest {
 protected:
  // The fold migrates the types from left to right and goes on after a failure, naming the table
  // concerned. The lambda is needed because EXPECT_TRUE is a statement and cannot be an operand of
  // the comma fold.
  template <typename... R>
  void MigrateAll() {
    ([&] { EXPECT_TRUE(Db()->template AutoMigrate<R>().has_value()) << R::TableName(); }(), ...);
  }
  // Returns the first column of the result, with `arg` bound to the query's one placeholder. That
  // column must be text, since std::get throws on any other type. A failed query is recorded as a
  // test failure and gives an empty list.
  std::vector<std::string> Texts(const std::string& query, const std::string& arg) {
    std::vector<std::string> out;
    auto rows = Db()->Query(query, {arg});
    EXPECT_TRUE(rows.has_value());
    if (!rows) return out;
    for (const auto& row : *rows) out.push_back(std::get<std::string>(row.at(0).Data()));
    return out;
  }
  // "unique:a,b" or "index:a" per index the database knows for `table`, its own key index
  // aside; `named` receives the names of the indexes.
  std::set<std::string> Indexes(const std::string& table, std::set<std::string>& named) {
    std::set<std::string> out;
    auto list = Db()->Query("SELECT name, \"unique\", origin FROM pragma_index_list(?)", {table});
    EXPECT_TRUE(list.has_value());
    if (!list) return out;
    for (const auto& row : *list) {
      const auto name = std::get<std::string>(row.at(0).Data());
      // Origin "pk" marks the index SQLite makes by itself for a text primary key. The separately
      // created unique index on id has another origin and is kept, which is why the cases still
      // expect "unique:id".
      if (std::get<std::string>(row.at(2).Data()) == "pk") continue;
      named.insert(name);
      const bool unique = std::get<int64_t>(row.at(1).Data()) != 0;
      // The columns come in index order, so a composite index reads
      // "unique:src_ip_addr,dst_ip_addr,src_port,dst_port" and a reordering of its columns is
      // noticed.
      out.insert(fmt::format("{}:{}", unique ? "unique" : "index",
                             fmt::join(Texts("SELECT name FROM pragma_index_info(?)", name), ",")));
    }
    return out;
  }
};

TEST_F(TablesTest, TablesColumnsAndIndexesAreTheStoredFormat) {
  // A new table type has to be added both here and to the cases below; the comparison of table
  // names near the end fails when only one of the two is done.
  MigrateAll<CfgDB, PeerCfgDB, ExitNodeModeDB, LANSubnetSharingDB, LANSubnetDB, RouteToExitDB,
             ExitNodeDB, RouteSubnetDB, DeviceInfoDB, PendingTaskDB, SNATDB, MTUDB, TunnelModeDB,
             SecureOptionDB, RelayAddrsDB, RouteSubnetToExitDB, EnvRuleDB, ForwardingRuleDB,
             DailyTrafficDB, DailyTrafficHistoryDB>();
  // The timestamps stand last in the stored tables, although `model` is the first member of the
  // structs.
  const std::string stamps = "created_at,updated_at,deleted_at";
  const std::string peer_key = "unique:id";
  const std::string deleted = "index:deleted_at";
  struct Case {
    const char* table;
    std::string columns;
    std::set<std::string> indexes;
  };
  const Case cases[] = {
      {"dataplane_cfg",
       "iface,ip_addr,device_name,os,id,private_key,lan,exit_node,route_to_exit,dns,site_name,"
       "auth,auth_timeout," +
           stamps,
       {peer_key, deleted}},
      {"dataplane_peer_cfg",
       "id,ip_addr,device_name,os,lan,exit_node,route_to_exit,site_name,status,expire_time," +
           stamps,
       {peer_key, deleted}},
      {"dataplane_exit_node_mode", "id,enable," + stamps, {peer_key, deleted}},
      {"dataplane_lan_subnet_sharing", "id,enable," + stamps, {peer_key, deleted}},
      {"dataplane_lan_subnet",
       "id,lan_subnet_sharing_id,subnet,enable," + stamps,
       {"index:lan_subnet_sharing_id", deleted}},
      {"dataplane_route_to_exit", "id,enable," + stamps, {peer_key, deleted}},
      {"dataplane_exit_node",
       "id,route_to_exit_id,device_name,ip," + stamps,
       {"index:route_to_exit_id", deleted}},
      {"dataplane_route_subnet",
       "id,route_to_exit_id,subnet," + stamps,
       {"index:route_to_exit_id", deleted}},
      {"dataplane_device_info", "id,device_name,os," + stamps, {peer_key, deleted}},
      {"dataplane_pending_task", "id," + stamps, {peer_key, deleted}},
      {"dataplane_snat_table", "id,enable," + stamps, {deleted}},
      {"dataplane_mtu_table", "id,mtu," + stamps, {deleted}},
      {"dataplane_tunnel_mode_table", "id,mode," + stamps, {deleted}},
      {"dataplane_secure_option_table",
       "id,disable_data_plane_on_boot,disable_dht,disable_relay_transport,disable_udp_hole_punch,"
       "disable_mdns_discover," +
           stamps,
       {deleted}},
      {"dataplane_relay_addrs", "id,multi_addrs,rate_limit_mbps," + stamps, {deleted}},
      {"dataplane_route_subnet_to_exit_table", "id,subnet," + stamps, {deleted}},
      {"dataplane_env_rule_table",
       "id,name,match_condition,condition_value,action," + stamps,
       {"unique:name", deleted}},
      {"dataplane_forwarding_table",
       "id,src_ip_addr,dst_ip_addr,src_port,dst_port,protocol,priority,next_hop," + stamps,
       {"unique:src_ip_addr,dst_ip_addr,src_port,dst_port", deleted}},
      {"dataplane_daily_traffic", "id,peer_id,tx,rx," + stamps, {"unique:peer_id", deleted}},
      {"dataplane_daily_traffic_history",
       "id,peer_id,tx,rx," + stamps,
       {"unique:peer_id", deleted}},
  };
  std::set<std::string> tables;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    tables.insert(c.table);
    // The names are joined in table order, so a moved column fails as well as a renamed or missing
    // one.
    EXPECT_EQ(
        fmt::format("{}", fmt::join(Texts("SELECT name FROM pragma_table_info(?)", c.table), ",")),
        c.columns);
    std::set<std::string> names;
    EXPECT_EQ(Indexes(c.table, names), c.indexes);
    // This index is literally named "unique", a name the rendering by kind and columns would not
    // reveal, so it is checked on its own.
    if (std::string(c.table) == "dataplane_forwarding_table") {
      EXPECT_TRUE(names.contains("unique")) << fmt::format("{}", fmt::join(names, ","));
    }
  }
  // The prefix pattern leaves out SQLite's internal tables, such as the sqlite_sequence table that
  // AUTOINCREMENT brings with it.
  auto all =
      Texts("SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE ?", "dataplane%");
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), tables);

  // Text keys are the primary keys; integer keys count up from 1 with AUTOINCREMENT.
  auto sql = Texts("SELECT sql FROM sqlite_master WHERE name = ?", "dataplane_cfg");
  // Indexes have catalogue rows under their own names, so the table name matches one row. The
  // fatal check also protects the access to sql[0].
  ASSERT_EQ(sql.size(), 1u);
  // SQLite keeps the text of the CREATE statement, so quoting, letter case and spacing count in
  // this match.
  EXPECT_THAT(sql[0], ::testing::HasSubstr("\"id\" text PRIMARY KEY"));
  sql = Texts("SELECT sql FROM sqlite_master WHERE name = ?", "dataplane_mtu_table");
  ASSERT_EQ(sql.size(), 1u);
  EXPECT_THAT(sql[0], ::testing::HasSubstr("\"id\" integer PRIMARY KEY AUTOINCREMENT"));
}

}  // namespace
}  // namespace zerla::cfg
