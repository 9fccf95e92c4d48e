#include "p2p-stack/p2p/transport/quic/verified_keys.h"

#include <algorithm>

#include "quic/udp_socket.h"

namespace p2p::quic {

void verifiedKeys::Put(const base::Endpoint& remote, crypto::PubKeyPtr key) {
  std::string addr = remote.String();
  std::lock_guard lock(mu_);
  // An unclaimed key of the address belongs to a handshake that failed after its check; the
  // connection that comes next from there is this handshake's, so the old key must never reach it.
  std::erase_if(pending_, [&](const auto& entry) { return entry.first == addr; });
  if (pending_.size() == kMaxPending) pending_.pop_front();
  pending_.emplace_back(std::move(addr), std::move(key));
}

std::optional<crypto::PubKeyPtr> verifiedKeys::Take(const base::Endpoint& remote) {
  const std::string addr = remote.String();
  std::lock_guard lock(mu_);
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const auto& entry) { return entry.first == addr; });
  if (it == pending_.end()) return std::nullopt;
  crypto::PubKeyPtr key = std::move(it->second);
  pending_.erase(it);
  return key;
}

}  // namespace p2p::quic
