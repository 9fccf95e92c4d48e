/*
 * Parses peer address texts and groups them by peer, so a peer listed several times ends up with
 * one entry holding its addresses.
 */
#include "internal/dataPlane/p2p/usable_address.h"

#include <utility>

namespace zerla::p2p {

std::unordered_map<::p2p::peer::ID, ::p2p::peer::AddrInfo> genUsableAddress(
    const std::vector<std::string>& addrs) {
  std::unordered_map<::p2p::peer::ID, ::p2p::peer::AddrInfo> out;
  for (const std::string& text : addrs) {
    auto addr = ::p2p::multiaddr::Multiaddr::Parse(text);
    if (!addr) continue;
    auto info = ::p2p::peer::AddrInfoFromP2pAddr(*addr);
    if (!info) continue;
    ::p2p::peer::AddrInfo& merged = out[info->ID];
    // Written on each pass, because operator[] creates the entry with an empty ID.
    merged.ID = info->ID;
    for (auto& a : info->Addrs) merged.Addrs.push_back(std::move(a));
  }
  return out;
}

}  // namespace zerla::p2p
