/*
 * Holds two process-wide peer lists, each built from a comma-separated build setting on first use
 * and guarded by its own lock.
 */
#include "internal/dataPlane/p2p/peer_lists.h"

#include <mutex>

// The build sets both as comma-separated multiaddress texts.
#ifndef ZERLA_BOOTSTRAP_PEERS
#define ZERLA_BOOTSTRAP_PEERS ""
#endif
#ifndef ZERLA_RELAY_PEERS
#define ZERLA_RELAY_PEERS ""
#endif

namespace zerla::p2p {

std::vector<std::string> PeerList::Get() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so a caller can walk it while Set replaces the list.
  return texts_;
}

void PeerList::Set(std::vector<std::string> texts) {
  std::lock_guard lock(mu_);
  texts_ = std::move(texts);
}

PeerList& BootstrapPeers() {
  static PeerList list(SplitPeerList(ZERLA_BOOTSTRAP_PEERS));
  return list;
}

PeerList& RelayPeers() {
  static PeerList list(SplitPeerList(ZERLA_RELAY_PEERS));
  return list;
}

std::vector<std::string> SplitPeerList(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (!entry.empty()) out.emplace_back(entry);
    // The last entry has no comma. Without this break, npos + 1 would wrap to 0, nothing would be
    // removed and the loop would never end.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace zerla::p2p
