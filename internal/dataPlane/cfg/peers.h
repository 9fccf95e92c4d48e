#pragma once

// The neighbours: the rows of dataplane_peer_cfg, keyed by their peer IDs. Errors are the
// database's own; nothing here logs.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/time.h"
#include "internal/dataPlane/cfg/records.h"

namespace zerla::cfg {

// Every stored neighbour, in key order; empty when they cannot be read.
[[nodiscard]] PeerCfgList GetPeerCfgList();
// The same, with the store's error.
[[nodiscard]] base::Result<PeerCfgList> ReadPeerCfgList();

// The stored neighbour, or an empty record (Id "") when there is none or it cannot be read.
[[nodiscard]] PeerCfg GetPeerCfg(const std::string& id);

// The arguments of SetupPeer2Cfg. The LAN comes as a list of subnets or as the stored text.
struct PeerSetup {
  std::string Id{};
  std::string IpAddr{};
  std::string DeviceName{};
  std::string OS{};
  std::variant<std::vector<std::string>, std::string> LAN{};
  bool ExitNode = false;
  std::string RouteToExit{};
  std::string SiteName{};
  std::string ExpireTime{};
  bool Status = false;
};

// "add" inserts the neighbour (failing when its ID is stored); "edit" updates the stored row
// column by column (ip_addr, device_name, os, lan, exit_node, route_to_exit, site_name, status,
// expire_time), stopping at the first failure, and changes nothing for an unknown ID; any other
// action stores nothing. Returns the neighbour as built from the arguments.
[[nodiscard]] base::Result<PeerCfg> SetupPeer2Cfg(std::string_view action, const PeerSetup& peer);

// Deletes the neighbour's row for good.
[[nodiscard]] base::Result<void> RemovePeer2Cfg(const std::string& id);

struct LinkExpiry {
  bool expired = false;
  base::WallTime expire_time{};  // the epoch when no expiry is stored or it does not parse
};
// Whether the stored neighbour's link validity has ended by `now`.
[[nodiscard]] LinkExpiry CheckLinkExpireTime(const std::string& id,
                                             base::WallTime now = base::RealClock().WallNow());

}  // namespace zerla::cfg
