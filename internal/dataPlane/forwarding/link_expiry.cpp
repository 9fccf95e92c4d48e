// The link expiry of a joined neighbour: a stored expire time disables its link when it comes.

#include <chrono>
#include <memory>
#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/event.h"
#include "base/select.h"
#include "base/text.h"
#include "internal/dataPlane/cfg/peers.h"
#include "internal/dataPlane/forwarding/data_plane.h"
#include "internal/dataPlane/forwarding/neighbours.h"
#include "internal/dataPlane/forwarding/plane_log.h"

namespace zerla::forwarding {

namespace {

// The stored form of an expire time, in UTC.
std::string ExpireTimeText(base::WallTime t) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S} +0000 UTC", std::chrono::floor<std::chrono::seconds>(t));
}

// Whether the neighbour's stored expiry has come when its timer, armed for `armed_for`, fires.
// The stored time may have been moved since: only what the store says now counts. A time not
// later than the one armed for has come even when the wall clock lags the timer by a little;
// without this the link would stay up until its next join.
bool StillDue(const std::string& peer_id, base::WallTime now, base::WallTime armed_for) {
  const cfg::LinkExpiry expiry = cfg::CheckLinkExpireTime(peer_id, now);
  return expiry.expired ||
         (expiry.expire_time != base::WallTime{} && expiry.expire_time <= armed_for);
}

}  // namespace

void DataPlane::SetDisableLinkTimer(const std::string& peer_id) {
  const auto log = Log("set_disable_link_timer");
  {
    std::lock_guard lock(PeerToTimerMux);
    if (auto it = PeerToTimer.find(peer_id); it != PeerToTimer.end()) it->second.Stop();
  }
  const cfg::LinkExpiry expiry = cfg::CheckLinkExpireTime(peer_id, clock_.WallNow());
  if (expiry.expire_time == base::WallTime{}) {
    log.Debug("No expire time set for link");
    return;
  }
  if (expiry.expired) {
    log.Warn("Link expired, disabling link");
    DisableLink(peer_id);
    return;
  }
  const base::Duration duration = expiry.expire_time - clock_.WallNow();
  log.Debug("Setting disable link timer for peer {}, expire time: {}, duration: {}", peer_id,
            ExpireTimeText(expiry.expire_time), base::DurationString(duration));

  // The wait is on the monotonic clock: a wall clock set back does not make the link outlive
  // its time, and the check when it fires reads the wall clock again.
  const base::Time deadline = clock_.Now() + duration;
  auto [ctx, stop] = base::WithCancel(Ctx);
  auto finished = std::make_shared<base::Event>();
  {
    std::lock_guard lock(PeerToTimerMux);
    // A join of the same neighbour on another thread may have armed one meanwhile.
    auto [it, made] = PeerToTimer.try_emplace(peer_id);
    if (!made) it->second.Stop();
    it->second = LinkTimer(stop, finished);
  }
  const base::WallTime armed_for = expiry.expire_time;
  Go(
      "link-expiry",
      [this, peer_id, ctx, deadline, armed_for, finished](const base::Context&) {
        bool fired = false;
        base::Select(ctx).OnDeadline(clock_, deadline, [&] { fired = true; }).Wait();
        if (fired && StillDue(peer_id, clock_.WallNow(), armed_for)) {
          Log("set_disable_link_timer").Warn("Link expired, disabling link");
          DisableLink(peer_id);
        }
        finished->Fire();
      },
      /*in_wg=*/false);
}

base::Result<cfg::PeerCfg> StoreLinkStopped(const std::string& peer_id) {
  const cfg::PeerCfg peer = cfg::GetPeerCfg(peer_id);
  auto stored = cfg::SetupPeer2Cfg("edit", {.Id = peer_id,
                                            .IpAddr = peer.IpAddr,
                                            .DeviceName = peer.DeviceName,
                                            .OS = peer.OS,
                                            .LAN = peer.LAN,
                                            .ExitNode = peer.ExitNode,
                                            .RouteToExit = peer.RouteToExit,
                                            .SiteName = peer.SiteName,
                                            .ExpireTime = peer.ExpireTime,
                                            .Status = false});
  if (!stored) return std::unexpected(stored.error());
  return peer;
}

void DataPlane::DisableLink(const std::string& peer_id) {
  const auto log = Log("set_disable_link_timer");
  auto stored = StoreLinkStopped(peer_id);
  if (!stored) {
    log.Debug("Failed to stop peer configuration");
    return;
  }
  const cfg::PeerCfg& peer = *stored;
  if (peer.Status) {
    if (auto left = RemoveJoinedPeer(peer); !left) {
      log.Error("failed\t to remove joined peer: {}", left.error());
      return;
    }
  }
  Peers.store(std::make_shared<const cfg::PeerCfgList>(cfg::GetPeerCfgList()));
}

}  // namespace zerla::forwarding
