/*
 * Switches the stored status of the listed neighbours on or off and announces each real change
 * with an event. Start and Stop share one loop, SwitchLinks, and differ only in the constant
 * record they pass; Restart runs that loop over the whole list twice, off and then on. For each
 * neighbour the store is written first and the event sent second, and the first error ends the
 * loop.
 */
#include "internal/dataPlane/dataPlane/links.h"

#include <memory>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/dataPlane/cfg/peers.h"
#include "internal/dataPlane/dataPlane/lifecycle.h"
#include "internal/dataPlane/forwarding/plane_log.h"
#include "internal/eventSender/send_event.h"

namespace zerla::dataPlane {

namespace {

// `key` into `out` unless it is missing or null; anything but an object (or null) is a type error.
template <typename T>
void ReadKey(const nlohmann::json& j, const char* key, T& out) {
  if (j.is_null()) return;
  // get_ref throws nlohmann's type error when the value is not an object; find on the json value
  // itself would only report a missing key.
  const auto& object = j.get_ref<const nlohmann::json::object_t&>();
  if (auto it = object.find(key); it != object.end() && !it->second.is_null())
    it->second.get_to(out);
}

using forwarding::Log;

// What differs between switching on and off; send_failed is a format string with one place for the
// error message.
struct Switch {
  bool status;
  const char* fn;
  const char* store_failed;
  const char* event;
  const char* send_failed;
};

constexpr Switch kStart{true, "start", "Failed to start peer configuration", "DP-NewJoinedPeer",
                        "failed to send NewJoinedPeer event: {}"};
constexpr Switch kStop{false, "stop", "Failed to stop peer configuration", "DP-RemoveJoinedPeer",
                       "failed to send RemoveJoinedPeer event: {}"};

base::Result<void> SwitchLinks(const Link& link, const Switch& to) {
  const auto log = Log(to.fn);
  for (const LinkNeighbor& neighbor : link.Neighbor) {
    // Read before the edit: the old status decides below whether an event is due, and the event
    // carries these old values, so a start announces its neighbour with status false.
    const cfg::PeerCfg stored = cfg::GetPeerCfg(neighbor.Id);
    cfg::PeerSetup setup{.Id = neighbor.Id,
                         .IpAddr = stored.IpAddr,
                         .DeviceName = stored.DeviceName,
                         .OS = stored.OS,
                         .LAN = stored.LAN,
                         .ExitNode = stored.ExitNode,
                         .RouteToExit = stored.RouteToExit,
                         .SiteName = stored.SiteName,
                         .ExpireTime = stored.ExpireTime,
                         .Status = to.status};
    if (auto edited = cfg::SetupPeer2Cfg("edit", setup); !edited) {
      log.Error("{}", to.store_failed);
      return std::unexpected(edited.error());
    }
    // The edit has run either way, but only a change is announced: starting a (off) and b (on)
    // sends one event, for a.
    if (stored.Status == to.status) continue;
    auto sent = eventSender::SendEvent({{"event", to.event}, {"data", stored}});
    if (sent.error) {
      log.Debug(fmt::runtime(to.send_failed), sent.error->Message());
      return std::unexpected(*sent.error);
    }
  }
  // Reached only when no neighbour failed; an empty list comes straight here.
  ReloadPlanePeers();
  return {};
}

}  // namespace

void to_json(nlohmann::json& j, const LinkNeighbor& neighbor) {
  j = nlohmann::json{{"id", neighbor.Id}};
}

void from_json(const nlohmann::json& j, LinkNeighbor& neighbor) { ReadKey(j, "id", neighbor.Id); }

void to_json(nlohmann::json& j, const Link& link) {
  j = nlohmann::json{{"id", link.Id}, {"neighbor", link.Neighbor}};
}

void from_json(const nlohmann::json& j, Link& link) {
  ReadKey(j, "id", link.Id);
  ReadKey(j, "neighbor", link.Neighbor);
}

base::Result<void> Start(const Link& link) { return SwitchLinks(link, kStart); }
base::Result<void> Stop(const Link& link) { return SwitchLinks(link, kStop); }

// The whole list is stopped before any neighbour is started, so a failing Start leaves the
// neighbours after the failing one stored as stopped.
base::Result<void> Restart(const Link& link) {
  const auto log = Log("restart");
  if (auto stopped = Stop(link); !stopped) {
    log.Error("Failed to stop links");
    return stopped;
  }
  if (auto started = Start(link); !started) {
    log.Error("Failed to start links");
    return started;
  }
  ReloadPlanePeers();
  return {};
}

}  // namespace zerla::dataPlane
