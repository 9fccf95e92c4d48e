/*
 * Periodically compares the stored neighbours with the controller's device list and deletes those
 * no longer listed. Each tick of the loop runs one check, which fetches the list over HTTP and
 * walks the stored IDs. Any failure on the way to a list ends that check without a deletion, so a
 * neighbour is removed only on the strength of a complete answer. State and effects go through the
 * seams passed in; nothing is kept between checks.
 */
#include "internal/dataPlane/agentToController/neighbor_leave.h"

#include <nlohmann/json.hpp>

#include "base/select.h"
#include "base/timer.h"
#include "internal/dataPlane/cfg/peers.h"
#include "internal/logger/logger.h"
#include "internal/util/http_client_factory.h"
#include "internal/util/url_query.h"

namespace zerla::agentToController {
namespace {

constexpr std::string_view kControllerAddress = "100.64.0.1";
constexpr std::string_view kControllerPort = "8080";
constexpr std::string_view kListByIPPath = "/api/v2/inventory/listbyip";
constexpr base::Duration kRequestTimeout = std::chrono::seconds(10);

struct InventoryListResponse {
  std::set<std::string> peer_ids;  // `peerId` of every `deviceList` entry
  // Stays false when the answer has no status, so such an answer counts as a refusal.
  bool status = false;
  std::string err_message;
};

// Turns the body into a response or an error, letting no JSON exception out.
base::Result<InventoryListResponse> DecodeInventoryList(const std::string& body) {
  // With exceptions switched off, a syntax error yields a discarded value, tested next.
  nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    return std::unexpected(base::Error("not a JSON object"));
  }
  InventoryListResponse response;
  try {
    // The defaults stand in only for missing keys. A key of the wrong type, null included, makes
    // value() throw, and the catch below turns that into an error.
    response.status = json.value("status", false);
    response.err_message = json.value("err_message", std::string());
    if (auto list = json.find("deviceList"); list != json.end() && !list->is_null()) {
      // Throws if the list is not an array. The set folds repeated IDs into one.
      for (const auto& device : list->get_ref<const nlohmann::json::array_t&>()) {
        response.peer_ids.insert(device.value("peerId", std::string()));
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(base::Error(e.what()));
  }
  return response;
}

logger::EntryBuilder Log() {
  return logger::WithFields(
      {{"module", "dataplane"}, {"fn", "check_if_neighbor_leave_controller"}});
}

void CheckOnce(const NeighborLeaveSeams& seams) {
  Log().Debug("Checking if any neighbor has left the controller");
  auto listed = getDeviceListByCPIP(seams);
  if (!listed) {
    Log().Debug("Error retrieving device list: {}", listed.error());
    return;
  }
  for (const std::string& peer_id : seams.stored_neighbors()) {
    if (listed->contains(peer_id)) continue;
    Log().Debug("Neighbor {} has left the controller", peer_id);
    // Asked anew for each unlisted neighbour, so a plane that stops half-way through the walk
    // loses no more of them.
    if (!seams.data_plane_running()) continue;
    Log().Debug("Removing neighbor {} from dataplane", peer_id);
    seams.delete_neighbor(peer_id);
  }
}

}  // namespace

std::vector<std::string> StoredNeighborIDs() {
  std::vector<std::string> ids;
  for (const cfg::PeerCfg& peer : cfg::GetPeerCfgList()) ids.push_back(peer.Id);
  return ids;
}

base::Result<std::set<std::string>> getDeviceListByCPIP(const NeighborLeaveSeams& seams) {
  if (!seams.controller_connected()) {
    return std::unexpected(base::Error("agent is not connected to any controller"));
  }
  std::optional<ControlPlaneLink> control_plane = seams.control_plane();
  if (!control_plane) return std::unexpected(base::Error("agent control plane is not initialized"));
  if (control_plane->agent_ip.empty()) {
    return std::unexpected(base::Error("agent control plane IP is not set"));
  }
  std::string vpn_ip = control_plane->agent_ip.substr(0, control_plane->agent_ip.find('/'));
  util::HTTPRequest request{
      .method = "GET",
      .url = fmt::format("http://{}:{}{}?{}", kControllerAddress, kControllerPort, kListByIPPath,
                         util::EncodeQuery({{"model", "ZerlaAgent"}, {"vpnIP", vpn_ip}})),
      .body = "",
      .headers = {{"Accept", "application/json"}},
  };
  if (!control_plane->has_tunnel_device) {
    return std::unexpected(base::Error("userspace tunnel device is not initialized"));
  }
  auto response = util::NewHTTPClient(kRequestTimeout).Do(request);
  if (!response)
    return std::unexpected(base::Errorf("failed to send request: {}", response.error()));
  auto decoded = DecodeInventoryList(response->body);
  // Decoding comes before the status check so that a plain-text 404 gets its own message. Any
  // other undecodable body is reported as a parse failure, whatever its status.
  if (!decoded) {
    if (response->body == "404 page not found") {
      return std::unexpected(base::Error("controller API endpoint not found"));
    }
    return std::unexpected(
        base::Errorf("failed to parse inventory list response: {}", decoded.error()));
  }
  // Only a successful answer may delete neighbours, whatever its body says.
  if (response->status != 200) {
    return std::unexpected(base::Error(fmt::format("unexpected status code {}", response->status)));
  }
  if (!decoded->status) {
    return std::unexpected(base::Error(
        decoded->err_message.empty() ? "inventory list request failed" : decoded->err_message));
  }
  // An empty set would make every stored neighbour look gone, so it is an error too.
  if (decoded->peer_ids.empty()) {
    return std::unexpected(base::Error("no device found in controller"));
  }
  // The set is a member, not a local, so without the move it would be copied.
  return std::move(decoded->peer_ids);
}

void CheckIfNeighborLeaveController(const base::Context& ctx, const NeighborLeaveSeams& seams,
                                    base::Clock& clock) {
  base::Ticker ticker(clock, kNeighborLeaveCheckPeriod);
  while (!ctx.IsDone()) {
    // Waits for a tick or the end of the context; false means the context ended.
    bool ticked = base::Select(ctx).OnReceive(ticker.Channel(), [](base::Time) {}).Wait();
    if (!ticked) return;
    // Runs on the loop's own thread without the context, so cancelling during a request takes
    // effect only after the check, whose request has a ten-second timeout.
    CheckOnce(seams);
  }
}

}  // namespace zerla::agentToController
