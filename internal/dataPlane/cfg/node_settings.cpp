/*
 * Stores and reads the per-node settings in the database, one owner row per node ID, with child
 * rows in tables of their own for LAN sharing and route to exit. Saves write the owner row first
 * and then replace the children by deleting and inserting again. The reads of the three switchable
 * settings go through the matching save when a node has nothing stored, so a read can write. The
 * small templates at the top carry the steps the settings share, and the child rows are tied to
 * their owner only by the ID column in the where texts.
 */
#include "internal/dataPlane/cfg/node_settings.h"

#include <functional>
#include <initializer_list>

#include "internal/dataPlane/cfg/peers.h"
#include "internal/dataPlane/cfg/store_ops.h"
#include "internal/database/handle.h"

namespace zerla::cfg {
namespace {

using database::Db;

constexpr std::string_view kById = "id = ?";
constexpr std::string_view kBySharing = "lan_subnet_sharing_id = ?";
constexpr std::string_view kByRoute = "route_to_exit_id = ?";

// Runs the deletions in order; the first failure ends them.
base::Result<void> DeleteInOrder(
    std::initializer_list<std::function<base::Result<int64_t>()>> steps) {
  for (const auto& step : steps) {
    // The number a successful step returns is dropped; only a failure matters here.
    if (auto done = step(); !done) return std::unexpected(done.error());
  }
  return {};
}

template <database::Record R>
base::Result<void> RemoveById(const std::string& id) {
  auto removed = database::Database()->HardDelete<R>(kById, {id});
  if (!removed) return std::unexpected(removed.error());
  return {};
}

// Runs Migrate before the read, as the other reads here do. Child rows are not filled in, so it
// suits the tables without children.
template <database::Record R>
base::Result<std::vector<R>> ListOf() {
  auto db = database::Database();
  Migrate<R>(*db);
  return db->Find<R>();
}

// Saves the owner row of a setting with children: its `enable` only.
template <database::Record R>
base::Result<void> SaveOwner(Db& db, bool enable, const std::string& id) {
  Migrate<R>(db);
  return InsertOrUpdate<R>(db, R{.Id = id, .Enable = enable}, kById, {id}, {{"enable", enable}});
}

// Deletes the owner's child rows for good, then stores `rows` in their order; the first failure
// ends it, with the rows before it stored.
template <database::Record R>
base::Result<void> ReplaceChildren(Db& db, std::string_view where, const std::string& id,
                                   std::vector<R> rows) {
  // `where` must select on the same owner column that `rows` carry `id` in, or the old children
  // would stay beside the new ones.
  if (auto removed = db.HardDelete<R>(where, {id}); !removed) {
    return std::unexpected(removed.error());
  }
  for (R& row : rows) {
    if (auto stored = db.Create(row); !stored) return stored;
  }
  return {};
}

base::Result<std::vector<LANSubnetDB>> SharedSubnets(Db& db, const std::string& id) {
  return db.Where<LANSubnetDB>(kBySharing, {id});
}

// The exit node of a route-to-exit owner; an empty one when no row is stored.
base::Result<ExitNodeDB> ExitNodeOf(Db& db, const std::string& id) {
  auto row = db.First<ExitNodeDB>(kByRoute, {id});
  // Only a missing row becomes an empty exit node; other errors pass through. For GetRouteToExit
  // this means that an owner without an exit-node row keeps its `enable` and subnets instead of
  // being reset to the defaults.
  if (!row && row.error().Is(database::ErrRecordNotFound())) return ExitNodeDB{};
  return row;
}

base::Result<std::vector<RouteSubnetDB>> RouteSubnets(Db& db, const std::string& id) {
  return db.Where<RouteSubnetDB>(kByRoute, {id});
}

}  // namespace

base::Result<void> SaveExitNode(bool enable, const std::string& id) {
  auto db = database::Database();
  return SaveOwner<ExitNodeModeDB>(*db, enable, id);
}

// For a node without a row, the first call stores false and returns it, and later calls find that
// row. The save goes through SaveExitNode, so the new row looks like one a caller stored.
base::Result<bool> GetExitNode(const std::string& id) {
  auto db = database::Database();
  Migrate<ExitNodeModeDB>(*db);
  auto row = db->First<ExitNodeModeDB>(kById, {id});
  if (row) return row->Enable;
  if (auto saved = SaveExitNode(false, id); !saved) return std::unexpected(saved.error());
  return false;
}

base::Result<void> RemoveExitNode(const std::string& id) { return RemoveById<ExitNodeModeDB>(id); }

base::Result<std::vector<ExitNodeModeDB>> ExitNodeList() { return ListOf<ExitNodeModeDB>(); }

base::Result<void> SaveLANSubnetSharing(bool enable, const std::vector<LANSubnet>& subnets,
                                        const std::string& id) {
  auto db = database::Database();
  // SaveOwner migrates the owner table alone, so the child table needs its own call before
  // ReplaceChildren uses it.
  Migrate<LANSubnetDB>(*db);
  // The owner goes first: if this fails, the stored subnets have not been touched.
  if (auto saved = SaveOwner<LANSubnetSharingDB>(*db, enable, id); !saved) return saved;
  std::vector<LANSubnetDB> rows;
  for (const LANSubnet& subnet : subnets) {
    rows.push_back({.LANSubnetSharingId = id, .Subnet = subnet.Subnet, .Enable = subnet.Enable});
  }
  return ReplaceChildren(*db, kBySharing, id, std::move(rows));
}

base::Result<LANSubnetSharing> GetLANSubnetSharing(const std::string& id) {
  auto db = database::Database();
  Migrate<LANSubnetSharingDB>(*db);
  Migrate<LANSubnetDB>(*db);
  auto owner = db->First<LANSubnetSharingDB>(kById, {id});
  // A failed owner read is handed on as the error of `subnets`, so the one test below covers both
  // reads. Past that test `owner` is known to hold a value, which makes owner->Enable valid.
  auto subnets = owner ? SharedSubnets(*db, id) : std::unexpected(owner.error());
  if (!subnets) {
    // Saving with an empty list also deletes subnet rows still stored under this ID without an
    // owner, so the store then agrees with the empty default that is returned.
    if (auto saved = SaveLANSubnetSharing(false, {}, id); !saved) {
      return std::unexpected(saved.error());
    }
    return LANSubnetSharing{};
  }
  LANSubnetSharing out{.enable = owner->Enable, .subnets = {}};
  for (const LANSubnetDB& row : *subnets) {
    out.subnets.push_back(LANSubnet{.Subnet = row.Subnet, .Enable = row.Enable});
  }
  return out;
}

base::Result<void> RemoveLANSubnetSharing(const std::string& id) {
  auto db = database::Database();
  // The lambdas capture `db` and `id` by reference, which holds because DeleteInOrder runs them
  // before it returns. With the owner deleted first, a failure in the second step leaves only
  // subnet rows that GetLANSubnetSharingList no longer reaches, since it starts from the owners.
  return DeleteInOrder({[&] { return db->HardDelete<LANSubnetSharingDB>(kById, {id}); },
                        [&] { return db->HardDelete<LANSubnetDB>(kBySharing, {id}); }});
}

base::Result<std::vector<LANSubnetSharingDB>> GetLANSubnetSharingList() {
  auto db = database::Database();
  Migrate<LANSubnetSharingDB>(*db);
  Migrate<LANSubnetDB>(*db);
  auto owners = db->Find<LANSubnetSharingDB>();
  if (!owners) return owners;
  // One query per owner; the first that fails makes the whole call fail, so no partly filled list
  // is returned.
  for (LANSubnetSharingDB& owner : *owners) {
    auto subnets = SharedSubnets(*db, owner.Id);
    if (!subnets) return std::unexpected(subnets.error());
    owner.Subnets = std::move(*subnets);
  }
  return owners;
}

// Writes three tables in turn: the owner, the exit node, the subnets. Each step starts only after
// the one before it succeeded, so an error means that the later tables still hold their earlier
// rows.
base::Result<void> SaveRouteToExit(bool enable, const std::string& device_name,
                                   const std::string& address,
                                   const std::vector<std::string>& subnets, const std::string& id) {
  auto db = database::Database();
  Migrate<ExitNodeDB>(*db);
  Migrate<RouteSubnetDB>(*db);
  if (auto saved = SaveOwner<RouteToExitDB>(*db, enable, id); !saved) return saved;
  // A list of one, so that ReplaceChildren can be used for it too; deleting before inserting keeps
  // a repeated save from piling up exit nodes for the same owner.
  std::vector<ExitNodeDB> exit_node = {
      {.RouteToExitId = id, .DeviceName = device_name, .Ip = address}};
  if (auto saved = ReplaceChildren(*db, kByRoute, id, std::move(exit_node)); !saved) return saved;
  std::vector<RouteSubnetDB> rows;
  for (const std::string& subnet : subnets) rows.push_back({.RouteToExitId = id, .Subnet = subnet});
  return ReplaceChildren(*db, kByRoute, id, std::move(rows));
}

base::Result<RouteToExit> GetRouteToExit(const std::string& id) {
  auto db = database::Database();
  Migrate<RouteToExitDB>(*db);
  Migrate<ExitNodeDB>(*db);
  Migrate<RouteSubnetDB>(*db);
  auto owner = db->First<RouteToExitDB>(kById, {id});
  // Each read runs only if the one before it succeeded, and otherwise passes that error along, so
  // testing `subnets` covers all three. After the test, `owner` and `exit_node` can be
  // dereferenced.
  auto exit_node = owner ? ExitNodeOf(*db, id) : std::unexpected(owner.error());
  auto subnets = exit_node ? RouteSubnets(*db, id) : std::unexpected(exit_node.error());
  if (!subnets) {
    // Stores the same state that is returned: off, one exit-node row with empty texts, and no
    // subnets. Child rows left under this ID are cleared by the save.
    if (auto saved = SaveRouteToExit(false, "", "", {}, id); !saved) {
      return std::unexpected(saved.error());
    }
    return RouteToExit{};
  }
  RouteToExit out{.enable = owner->Enable,
                  .exit_node = {.DeviceName = exit_node->DeviceName, .Ip = exit_node->Ip},
                  .subnets = {}};
  for (const RouteSubnetDB& row : *subnets) out.subnets.push_back(row.Subnet);
  return out;
}

base::Result<void> RemoveRouteToExit(const std::string& id) {
  auto db = database::Database();
  // The owner goes first and its children after it, so a failure midway can leave children without
  // an owner but not an owner stripped of its children.
  return DeleteInOrder({[&] { return db->HardDelete<RouteToExitDB>(kById, {id}); },
                        [&] { return db->HardDelete<ExitNodeDB>(kByRoute, {id}); },
                        [&] { return db->HardDelete<RouteSubnetDB>(kByRoute, {id}); }});
}

base::Result<std::vector<RouteToExitDB>> GetRouteToExitList() {
  auto db = database::Database();
  Migrate<RouteToExitDB>(*db);
  Migrate<ExitNodeDB>(*db);
  Migrate<RouteSubnetDB>(*db);
  auto owners = db->Find<RouteToExitDB>();
  if (!owners) return owners;
  for (RouteToExitDB& owner : *owners) {
    // An owner without an exit-node row stays in the list with an empty exit node; only a database
    // error ends the call.
    auto exit_node = ExitNodeOf(*db, owner.Id);
    if (!exit_node) return std::unexpected(exit_node.error());
    auto subnets = RouteSubnets(*db, owner.Id);
    if (!subnets) return std::unexpected(subnets.error());
    owner.ExitNode = std::move(*exit_node);
    owner.Subnets = std::move(*subnets);
  }
  return owners;
}

base::Result<void> SaveDeviceInfo(const std::string& device_name, const std::string& os,
                                  const std::string& id) {
  auto db = database::Database();
  Migrate<DeviceInfoDB>(*db);
  // Both columns are listed for the update, also when a text is empty, so the two always describe
  // the same report.
  return InsertOrUpdate<DeviceInfoDB>(*db, {.Id = id, .DeviceName = device_name, .OS = os}, kById,
                                      {id}, {{"device_name", device_name}, {"os", os}});
}

DeviceInfo GetDeviceInfo(const std::string& id) {
  auto db = database::Database();
  Migrate<DeviceInfoDB>(*db);
  // A stored row wins even if its texts are empty. When the read gives no row, the neighbour's
  // entry answers instead, and unlike the reads above nothing is stored, so a later change to the
  // neighbour shows in the next call.
  if (auto row = db->First<DeviceInfoDB>(kById, {id})) {
    return DeviceInfo{.DeviceName = row->DeviceName, .OS = row->OS};
  }
  PeerCfg peer = GetPeerCfg(id);
  return DeviceInfo{.DeviceName = peer.DeviceName, .OS = peer.OS};
}

base::Result<void> RemoveDeviceInfo(const std::string& id) { return RemoveById<DeviceInfoDB>(id); }

base::Result<std::vector<DeviceInfoDB>> GetDeviceInfoList() { return ListOf<DeviceInfoDB>(); }

void SaveAgentToAgentPendingTask(const std::string& id) {
  auto db = database::Database();
  Migrate<PendingTaskDB>(*db);
  PendingTaskDB row{.Id = id};
  // Taken already: the node is marked, which is all a task says.
  (void)db->Create(row);
}

// A plain read that stores no default, because here the row itself is the mark: creating one would
// flag the node as pending.
base::Result<PendingTaskDB> GetAgentToAgentPendingTask(const std::string& id) {
  auto db = database::Database();
  Migrate<PendingTaskDB>(*db);
  return db->First<PendingTaskDB>(kById, {id});
}

base::Result<std::vector<PendingTaskDB>> GetAgentToAgentPendingTaskList() {
  return ListOf<PendingTaskDB>();
}

// Clears the mark by deleting the row for good, after which the same ID can be marked again by
// SaveAgentToAgentPendingTask.
base::Result<void> RemoveAgentToAgentPendingTask(const std::string& id) {
  return RemoveById<PendingTaskDB>(id);
}

}  // namespace zerla::cfg
