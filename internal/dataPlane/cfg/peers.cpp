/*
 * Stores the neighbours, one row for each peer ID, and answers whether a neighbour's link has
 * expired. SetupPeer2Cfg turns its arguments into a row, then inserts it, updates the stored one
 * or leaves the store alone, depending on the action. Reads convert rows to PeerCfg, and two of
 * them turn a failure into an empty result. CheckLinkExpireTime builds on such a read, so a
 * missing neighbour counts as not expired.
 */
#include "internal/dataPlane/cfg/peers.h"

#include "internal/dataPlane/cfg/expire_time.h"
#include "internal/dataPlane/cfg/list_text.h"
#include "internal/dataPlane/cfg/store_ops.h"
#include "internal/dataPlane/cfg/tables.h"
#include "internal/database/handle.h"

namespace zerla::cfg {
namespace {

PeerCfg ToPeerCfg(const PeerCfgDB& row) {
  return PeerCfg{.IpAddr = row.IpAddr,
                 .Id = row.Id,
                 .DeviceName = row.DeviceName,
                 .OS = row.OS,
                 .LAN = row.LAN,
                 .ExitNode = row.ExitNode,
                 .RouteToExit = row.RouteToExit,
                 .SiteName = row.SiteName,
                 .Status = row.Status,
                 .ExpireTime = row.ExpireTime};
}

std::string LANText(const std::variant<std::vector<std::string>, std::string>& lan) {
  if (const auto* list = std::get_if<std::vector<std::string>>(&lan)) return JoinList(*list);
  return std::get<std::string>(lan);
}

}  // namespace

// An empty result may mean no neighbours or a failed read. Code that acts on the absence of
// neighbours needs ReadPeerCfgList to tell the two apart.
PeerCfgList GetPeerCfgList() { return ReadPeerCfgList().value_or(PeerCfgList{}); }

base::Result<PeerCfgList> ReadPeerCfgList() {
  auto db = database::Database();
  Migrate<PeerCfgDB>(*db);
  auto rows = db->Find<PeerCfgDB>();
  if (!rows) return std::unexpected(rows.error());
  PeerCfgList out;
  for (const PeerCfgDB& row : *rows) out.push_back(ToPeerCfg(row));
  return out;
}

PeerCfg GetPeerCfg(const std::string& id) {
  auto db = database::Database();
  Migrate<PeerCfgDB>(*db);
  auto row = db->First<PeerCfgDB>("id = ?", {id});
  return row ? ToPeerCfg(*row) : PeerCfg{};
}

base::Result<PeerCfg> SetupPeer2Cfg(std::string_view action, const PeerSetup& peer) {
  auto db = database::Database();
  Migrate<PeerCfgDB>(*db);
  // Built once for every action: it is what gets stored and also what is returned.
  PeerCfgDB row{.Id = peer.Id,
                .IpAddr = peer.IpAddr,
                .DeviceName = peer.DeviceName,
                .OS = peer.OS,
                .LAN = LANText(peer.LAN),
                .ExitNode = peer.ExitNode,
                .RouteToExit = peer.RouteToExit,
                .SiteName = peer.SiteName,
                .Status = peer.Status,
                .ExpireTime = peer.ExpireTime};
  if (action == "add") {
    // The insert works on a copy, so whatever it may write into its record cannot reach the
    // returned value.
    PeerCfgDB inserted = row;
    if (auto stored = db->Create(inserted); !stored) return std::unexpected(stored.error());
  } else if (action == "edit") {
    // The ID selects the row and is not among the columns, so an edit cannot move a neighbour to
    // another ID.
    auto updated = UpdateInOrder<PeerCfgDB>(*db, "id = ?", {row.Id},
                                            {{"ip_addr", row.IpAddr},
                                             {"device_name", row.DeviceName},
                                             {"os", row.OS},
                                             {"lan", row.LAN},
                                             {"exit_node", row.ExitNode},
                                             {"route_to_exit", row.RouteToExit},
                                             {"site_name", row.SiteName},
                                             {"status", row.Status},
                                             {"expire_time", row.ExpireTime}});
    if (!updated) return std::unexpected(updated.error());
  }
  // Reached for unknown actions and for edits that matched no row too, so a returned neighbour is
  // no proof that one is stored.
  return ToPeerCfg(row);
}

base::Result<void> RemovePeer2Cfg(const std::string& id) {
  // A hard delete leaves no row holding the ID, which a later "add" of the same neighbour needs.
  auto removed = database::Database()->HardDelete<PeerCfgDB>("id = ?", {id});
  if (!removed) return std::unexpected(removed.error());
  return {};
}

LinkExpiry CheckLinkExpireTime(const std::string& id, base::WallTime now) {
  PeerCfg peer = GetPeerCfg(id);
  // An unknown ID gives an empty record, and its empty text does not parse. No neighbour, no
  // expiry and an unreadable expiry thus all end in the default: not expired, at the epoch.
  auto expiry = ParseExpireTime(peer.ExpireTime);
  if (!expiry) return {};
  // The comparison is strict: at the very instant of expiry the link is still valid, one second
  // later it is not.
  return LinkExpiry{.expired = *expiry < now, .expire_time = *expiry};
}

}  // namespace zerla::cfg
