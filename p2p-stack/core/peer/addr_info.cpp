/*
 * Converts between peer records, /p2p multiaddresses, JSON and log text. SplitAddr does the taking
 * apart: the single and the batch conversion both build on it and treat an empty ID as an invalid
 * address. AddrInfoToP2pAddrs goes the other way and appends the ID to each address.
 */
#include "p2p-stack/core/peer/addr_info.h"

#include <unordered_map>

#include <nlohmann/json.hpp>

#include "p2p-stack/core/crypto/handle_panic.h"

namespace p2p::peer {
namespace {

namespace ma = p2p::multiaddr;

// Allocated once and never freed, so the reference outlives static destruction.
const base::Error& kInvalidP2pAddr = *new base::Error("invalid p2p multiaddr");

std::string AddrList(const std::vector<ma::Multiaddr>& addrs) {
  std::string out = "[";
  // The separator goes before each entry but the first, so no addresses give "[]" and two give "[a
  // b]".
  for (size_t i = 0; i < addrs.size(); ++i) out += fmt::format("{}{}", i ? " " : "", addrs[i]);
  return out + "]";
}

}  // namespace

// Doubled braces are fmt's escape for literal ones; the innermost pair is the ID's placeholder.
std::string AddrInfo::String() const { return fmt::format("{{{}: {}}}", ID, AddrList(Addrs)); }

std::map<std::string, std::string> AddrInfo::Loggable() const {
  return {{"peerID", ID.String()}, {"addrs", AddrList(Addrs)}};
}

base::Result<std::string> AddrInfo::MarshalJSON() const {
  return crypto::Guarded("libp2p addr info marshal", [&]() -> base::Result<std::string> {
    // Ordered so the keys come out as "ID" then "Addrs".
    nlohmann::ordered_json out;
    out["ID"] = ID.String();
    // Set up as an array before the loop, so a record without addresses writes [] and not null.
    out["Addrs"] = nlohmann::ordered_json::array();
    for (const ma::Multiaddr& addr : Addrs) out["Addrs"].push_back(addr.String());
    return out.dump();
  });
}

base::Result<void> AddrInfo::UnmarshalJSON(std::string_view json) {
  return crypto::Guarded("libp2p addr info unmarshal", [&]() -> base::Result<void> {
    // With exceptions turned off, malformed text parses to a discarded value, which is no object
    // and so fails the next check.
    const auto in = nlohmann::json::parse(json, nullptr, false);
    if (!in.is_object()) return std::unexpected(base::Error("addr info JSON is not an object"));
    auto id_field = in.find("ID");
    if (id_field == in.end() || !id_field->is_string()) {
      return std::unexpected(base::Error("addr info JSON lacks a text \"ID\""));
    }
    auto addrs_field = in.find("Addrs");
    if (addrs_field == in.end() || !addrs_field->is_array()) {
      return std::unexpected(base::Error("addr info JSON lacks a list \"Addrs\""));
    }
    auto id = Decode(id_field->get<std::string>());
    if (!id) return std::unexpected(std::move(id).error());
    // Everything is decoded into locals, and the members are assigned only after the last check;
    // an error at any entry therefore leaves the record as it was.
    std::vector<ma::Multiaddr> addrs;
    for (const auto& entry : *addrs_field) {
      if (!entry.is_string()) {
        return std::unexpected(base::Error("addr info JSON: an \"Addrs\" entry is not a text"));
      }
      auto addr = ma::Multiaddr::Parse(entry.get<std::string>());
      if (!addr) return std::unexpected(std::move(addr).error());
      addrs.push_back(std::move(*addr));
    }
    ID = std::move(*id);
    Addrs = std::move(addrs);
    return {};
  });
}

std::pair<ma::Multiaddr, ID> SplitAddr(const ma::Multiaddr& addr) {
  auto [rest, last] = ma::SplitLast(addr);
  // Only the last component counts: /p2p/<id>/p2p-circuit ends in another protocol and comes back
  // whole with an empty ID.
  if (!last || last->Code() != ma::kP2P) return {addr, ID()};
  return {std::move(rest), ID::FromBytes(last->RawValue())};
}

base::Result<ID> IDFromP2PAddr(const ma::Multiaddr& addr) {
  auto [rest, last] = ma::SplitLast(addr);
  if (!last || last->Code() != ma::kP2P) return std::unexpected(kInvalidP2pAddr);
  return ID::FromBytes(last->RawValue());
}

base::Result<AddrInfo> AddrInfoFromP2pAddr(const ma::Multiaddr& addr) {
  auto [transport, id] = SplitAddr(addr);
  if (id.Empty()) return std::unexpected(kInvalidP2pAddr);
  AddrInfo info{.ID = std::move(id), .Addrs = {}};
  // A bare /p2p/<id> has an empty transport part, which must not become an address in the list.
  if (!transport.Empty()) info.Addrs.push_back(std::move(transport));
  return info;
}

base::Result<std::vector<AddrInfo>> AddrInfosFromP2pAddrs(std::span<const ma::Multiaddr> addrs) {
  std::vector<AddrInfo> out;
  // Maps each peer to its position in `out`. Positions stay valid when the vector grows, where
  // pointers or references would not.
  std::unordered_map<ID, size_t> index;
  for (const ma::Multiaddr& addr : addrs) {
    auto [transport, id] = SplitAddr(addr);
    if (id.Empty()) return std::unexpected(kInvalidP2pAddr);
    // try_emplace keeps the existing position of a known peer. For A/tcp, B, A/udp the index
    // becomes A=0, B=1; the third address finds 0, so A ends with two addresses and B with none.
    auto [it, added] = index.try_emplace(id, out.size());
    if (added) out.push_back(AddrInfo{.ID = id, .Addrs = {}});
    if (!transport.Empty()) out[it->second].Addrs.push_back(std::move(transport));
  }
  return out;
}

base::Result<std::vector<ma::Multiaddr>> AddrInfoToP2pAddrs(const AddrInfo& info) {
  // Built once and shared by all the results. An ID without a valid text form, such as the empty
  // one, fails here.
  auto component = ma::Component::New("p2p", info.ID.String());
  if (!component) return std::unexpected(std::move(component).error());
  const ma::Multiaddr p2p(std::move(*component));
  // Without this the peer would be lost from the result, as there is no address to carry its ID.
  if (info.Addrs.empty()) return std::vector<ma::Multiaddr>{p2p};
  std::vector<ma::Multiaddr> out;
  out.reserve(info.Addrs.size());
  for (const ma::Multiaddr& addr : info.Addrs) out.push_back(addr.Encapsulate(p2p));
  return out;
}

}  // namespace p2p::peer
