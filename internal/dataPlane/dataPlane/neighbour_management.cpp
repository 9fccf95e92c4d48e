/*
 * Keeps the stored neighbours and the data plane in step when neighbours are added, edited or
 * deleted. AddNeighbor takes its list as the full wanted set and sorts each neighbour into Remove,
 * Update or a new entry, while EditNeighbor and DeleteNeighbor handle one. The helpers write the
 * store and send leave and join events, passing the first error up. The plane's peers are reloaded
 * only after the whole command has succeeded.
 */
#include "internal/dataPlane/dataPlane/neighbour_management.h"

#include <map>
#include <set>

#include <fmt/format.h>

#include "base/clock.h"

#include "internal/dataPlane/agentToAgent/cleanup.h"
#include "internal/dataPlane/cfg/list_text.h"
#include "internal/dataPlane/cfg/peers.h"
#include "internal/dataPlane/dataPlane/lifecycle.h"
#include "internal/dataPlane/dataPlane/node_management.h"
#include "internal/dataPlane/dataPlane/node_management_events.h"
#include "internal/dataPlane/forwarding/neighbours.h"
#include "internal/dataPlane/forwarding/plane_log.h"

namespace zerla::dataPlane {

namespace {

using forwarding::Log;

constexpr std::string_view kLeaveFailed = "failed to send RemoveJoinedPeer event: {}";
constexpr std::string_view kJoinFailed = "failed to send NewJoinedPeer event: {}";

// The ID and status come from the caller, not from the node, so an edit keeps the stored ID and
// whether the link is started.
cfg::PeerSetup SetupOf(const std::string& id, const cfg::Node& node, bool status) {
  return {.Id = id,
          .IpAddr = node.IpAddr,
          .DeviceName = node.DeviceName,
          .OS = node.OS,
          .LAN = node.LAN,
          .ExitNode = node.ExitNode,
          .RouteToExit = node.RouteToExit,
          .SiteName = node.SiteName,
          .ExpireTime = node.ExpireTime,
          .Status = status};
}

base::Result<void> Leave(const logger::EntryBuilder& log, const cfg::PeerCfg& peer) {
  return SendPlaneEvent(log, "DP-RemoveJoinedPeer", peer, kLeaveFailed);
}

base::Result<void> Join(const logger::EntryBuilder& log, const cfg::PeerCfg& peer) {
  return SendPlaneEvent(log, "DP-NewJoinedPeer", peer, kJoinFailed);
}

// A stopped plane arms no link expiry: an expire time given meanwhile that has passed already
// stops the stored link now, not at the plane's next join.
void ExpireWhileStopped(const logger::EntryBuilder& log, const std::string& peer_id) {
  // No current plane counts as a stopped one.
  if (auto dp = CurrentDataPlane(); dp && dp->NodeStatus) return;
  // Read again, since the caller's edit may just have changed the expire time; a link that is
  // already stopped needs nothing more.
  const cfg::PeerCfg peer = cfg::GetPeerCfg(peer_id);
  if (!peer.Status || !cfg::CheckLinkExpireTime(peer_id, base::RealClock().WallNow()).expired) {
    return;
  }
  // A failure here is only logged, and the update still counts as done.
  if (!forwarding::StoreLinkStopped(peer_id)) log.Error("Failed to stop peer configuration");
}

// A stored neighbour given anew: an address change always moves it; a LAN change only while its
// link is started, since a stopped link holds no routes of the old list.
base::Result<void> Update(const logger::EntryBuilder& log, const cfg::PeerCfg& stored,
                          const cfg::Node& node) {
  const bool moved =
      node.IpAddr != stored.IpAddr || (stored.Status && cfg::JoinList(node.LAN) != stored.LAN);
  if (moved) {
    // The leave carries the old address and LAN, and goes out before the edit, so if it fails the
    // store is still unchanged.
    if (auto left = Leave(log, stored); !left) return left;
  }
  auto edited = cfg::SetupPeer2Cfg("edit", SetupOf(stored.Id, node, stored.Status));
  if (!edited) {
    log.Error("Failed to setup peer configuration");
    return std::unexpected(edited.error());
  }
  if (moved) {
    // The join carries the entry as edited; if it fails, the edit stays stored.
    if (auto joined = Join(log, *edited); !joined) return joined;
  }
  ExpireWhileStopped(log, stored.Id);
  return {};
}

// The routes and settings the neighbour sent us go with it.
void ForgetExchange(const std::string& peer_id) {
  if (auto dp = CurrentDataPlane())
    agentToAgent::RemoveAgentToAgentData(*dp, dp->Cfg.load()->Id, peer_id);
}

// The entry leaves the store first, and the caller's copy then supplies the data for the leave
// event. A failed leave therefore does not bring the neighbour back.
base::Result<void> Remove(const logger::EntryBuilder& log, const cfg::PeerCfg& stored) {
  if (auto removed = cfg::RemovePeer2Cfg(stored.Id); !removed) {
    log.Error("Failed to remove existing peer configuration");
    return removed;
  }
  ForgetExchange(stored.Id);
  return Leave(log, stored);
}

// Makes the store match the list. With A and B stored and B, C, C given, A is removed, B updated
// and C added once with its last values. An empty list removes every stored neighbour. An error
// ends the work where it stands, and earlier changes are kept.
base::Result<void> Replace(const logger::EntryBuilder& log, const std::vector<cfg::Node>& nodes) {
  const cfg::PeerCfgList stored = cfg::GetPeerCfgList();
  std::map<std::string, cfg::Node> given;
  for (const cfg::Node& node : nodes) given[node.Id] = node;
  // All nodes are checked before the first change, so a conflict leaves the store untouched. Of a
  // repeated ID only the last node is looked at, since the map holds just that one.
  for (const auto& [id, node] : given) {
    if (node.ExitNode && !node.RouteToExit.empty()) {
      log.Error("{}", kExitConflict);
      return std::unexpected(base::Error(std::string(kExitConflict)));
    }
  }
  // Starts with the stored IDs and grows with each new one, so the second loop passes over both
  // updated neighbours and repeats.
  std::set<std::string> known;
  for (const cfg::PeerCfg& peer : stored) {
    known.insert(peer.Id);
    auto it = given.find(peer.Id);
    auto done = it == given.end() ? Remove(log, peer) : Update(log, peer, it->second);
    if (!done) return done;
  }
  for (const cfg::Node& node : nodes) {
    // Each new ID once, with the values of its last node.
    if (!known.insert(node.Id).second) continue;
    // New neighbours are stored as started, and the join event follows at once.
    auto added = cfg::SetupPeer2Cfg("add", SetupOf(node.Id, given[node.Id], true));
    if (!added) {
      log.Error("Failed to setup new peer configuration");
      return std::unexpected(added.error());
    }
    if (auto joined = Join(log, *added); !joined) return joined;
  }
  return {};
}

}  // namespace

base::Result<void> AddNeighbor(const std::vector<cfg::Node>& nodes) {
  auto done = Replace(Log("add_neighbor"), nodes);
  if (done) ReloadPlanePeers();
  return done;
}

base::Result<void> EditNeighbor(const std::string& peer_id, const cfg::Node& node) {
  const auto log = Log("edit_neighbor");
  const cfg::PeerCfg stored = cfg::GetPeerCfg(peer_id);
  // An entry with an empty ID means that nothing is stored under peer_id.
  if (stored.Id.empty()) {
    log.Error("No neighbour {} is stored", forwarding::ShortPeer(peer_id));
    return std::unexpected(base::Error(fmt::format("neighbor {} does not exist", peer_id)));
  }
  if (auto updated = Update(log, stored, node); !updated) return updated;
  ReloadPlanePeers();
  return {};
}

// Here the leave goes first, unlike in Remove: if it fails, the neighbour is still stored and the
// command can be given again.
base::Result<void> DeleteNeighbor(const std::string& peer_id) {
  const auto log = Log("delete_neighbor");
  const cfg::PeerCfg stored = cfg::GetPeerCfg(peer_id);
  if (auto left = Leave(log, stored); !left) return left;
  if (auto removed = cfg::RemovePeer2Cfg(peer_id); !removed) {
    log.Error("Failed to remove peer configuration");
    return removed;
  }
  ForgetExchange(peer_id);
  ReloadPlanePeers();
  return {};
}

}  // namespace zerla::dataPlane
