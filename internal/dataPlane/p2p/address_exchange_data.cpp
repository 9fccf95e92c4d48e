/*
 * Writes the outgoing message as JSON and reduces the incoming one to its keys. ordered_json
 * matters in both directions: it keeps the outer fields in the order they are set, and it keeps
 * the relay's key order, on which Peer depends because the first key names the neighbour.
 */
#include "internal/dataPlane/p2p/address_exchange_data.h"

#include <nlohmann/json.hpp>

#include "p2p-stack/core/peer/addr_info.h"
#include "p2p-stack/multiaddr/multiaddr.h"

namespace zerla::p2p {

std::string ExchangeData::MarshalJSON() const {
  nlohmann::ordered_json addrs = nlohmann::ordered_json::object();
  for (const auto& [addr, usable] : Addrs) addrs[addr] = usable;
  nlohmann::ordered_json neighbours = nlohmann::ordered_json::object();
  for (const auto& [id, link] : NeighborPeerId) neighbours[id] = link;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["Addrs"] = std::move(addrs);
  j["NeighborPeerId"] = std::move(neighbours);
  return j.dump();
}

std::optional<::p2p::peer::ID> PeerAddressUpdate::Peer() const {
  if (Keys.empty()) return std::nullopt;
  auto addr = ::p2p::multiaddr::Multiaddr::Parse(Keys.front());
  if (!addr) return std::nullopt;
  auto id = ::p2p::peer::IDFromP2PAddr(*addr);
  if (!id || !id->Validate()) return std::nullopt;
  return *id;
}

std::map<std::string, std::string> PeerAddressUpdate::Addrs() const {
  std::map<std::string, std::string> out;
  // A repeated key collapses into one entry, and the keys are not parsed here.
  for (const auto& key : Keys) out.emplace(key, "");
  return out;
}

base::Result<PeerAddressUpdate> UnmarshalPeerAddressUpdate(std::string_view data) {
  nlohmann::ordered_json j;
  try {
    j = nlohmann::ordered_json::parse(data);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(base::Error(e.what()));
  }
  if (!j.is_object()) return std::unexpected(base::Error("address update is not a JSON object"));
  // Refused so that a decoded update has at least one key, the one Peer reads.
  if (j.empty()) return std::unexpected(base::Error("address update is empty"));
  PeerAddressUpdate update;
  for (const auto& [key, value] : j.items()) update.Keys.push_back(key);
  return update;
}

}  // namespace zerla::p2p
