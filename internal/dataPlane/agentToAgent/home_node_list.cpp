/*
 * Builds the list in two steps: it copies ID and address out of the link table, then looks up the
 * stored settings for each copy, so no settings are read inside the Range callback.
 */
#include "internal/dataPlane/agentToAgent/home_node_list.h"

#include "internal/config/config.h"
#include "internal/dataPlane/cfg/node_settings.h"
#include "internal/dataPlane/cfg/own_cfg.h"

namespace zerla::agentToAgent {

std::pair<std::vector<ExitNode>, bool> GetExitNodeList(
    const forwarding::ConcurrentMap<std::string, forwarding::LinkStatus>& links) {
  std::vector<std::pair<std::string, std::string>> peers;  // ID, tunnel address
  links.Range([&](const std::string& id, const forwarding::LinkStatus& link) {
    peers.emplace_back(id, link.TunnelIP);
    return true;
  });
  std::vector<ExitNode> out;
  for (const auto& [id, address] : peers) {
    if (auto mode = cfg::GetExitNode(id); mode && *mode) {
      out.push_back({.DeviceName = cfg::GetDeviceInfo(id).DeviceName, .Ip = address});
    }
  }
  if (auto own = cfg::GetCfg()) {
    if (auto mode = cfg::GetExitNode(own->Id); mode && *mode) {
      out.push_back({.DeviceName = config::RuntimeConfig().HostName,
                     .Ip = own->IpAddr.substr(0, own->IpAddr.find('/'))});
    }
  }
  return {std::move(out), true};
}

}  // namespace zerla::agentToAgent
