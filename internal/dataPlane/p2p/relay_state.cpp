/*
 * Counts failed checks per relay, raises the restart flag when a relay reaches the limit with no
 * other one reachable, and builds circuit addresses through relays already tried. The counts live
 * in a map under `mu_`, and a successful check is expected to clear its relay's entry. The flag is
 * shared with its consumer and changed atomically.
 */
#include "internal/dataPlane/p2p/relay_state.h"

#include <algorithm>
#include <mutex>

#include "p2p-stack/core/peer/addr_info.h"
#include "p2p-stack/multiaddr/multiaddr.h"

namespace zerla::p2p {

std::atomic<uint32_t> DataPlaneRestartRequested{0};

RelayKeepAliveState::RelayKeepAliveState(PeerList& relays, std::atomic<uint32_t>& restart_requested,
                                         DialStateLog& relay_log, DialStateLog& unreachable_log,
                                         RelayKeepAliveTexts texts)
    : relays_(relays),
      restart_requested_(restart_requested),
      relay_log_(relay_log),
      unreachable_log_(unreachable_log),
      texts_(std::move(texts)) {}

RelayAttempt RelayKeepAliveState::recordRelayReconnectAttempt(const std::string& relay_id,
                                                              bool others_reachable) {
  std::lock_guard lock(mu_);
  relayReconnectState& state = relayReconnectStates_[relay_id];
  RelayAttempt attempt{.count = ++state.attempts};
  // The count can pass the limit while other relays are up: after 10 such failures, the 11th with
  // none reachable gets through here at once.
  if (attempt.count < kRelayCheckLimit || others_reachable) return attempt;
  // Reset even if the flag is already up, so the next request takes five more failures;
  // `attempt.count` keeps the value from before the reset.
  state.attempts = 0;
  attempt.limit_reached = true;
  uint32_t expected = 0;
  // True only for the call that turns 0 into 1, which lets the caller report a pending request
  // once.
  attempt.set_flag = restart_requested_.compare_exchange_strong(expected, 1);
  return attempt;
}

void RelayKeepAliveState::resetRelayReconnectState(const std::string& relay_id) {
  std::lock_guard lock(mu_);
  relayReconnectStates_.erase(relay_id);
}

int RelayKeepAliveState::Attempts(const std::string& relay_id) const {
  std::lock_guard lock(mu_);
  auto it = relayReconnectStates_.find(relay_id);
  // Looks up without inserting, so asking about an unknown relay leaves the map as it was.
  return it == relayReconnectStates_.end() ? 0 : it->second.attempts;
}

std::vector<std::string> RelayKeepAliveState::GetUnreachablePeerRelayAddr(
    std::string_view peer_id) const {
  std::vector<std::string> out;
  for (const std::string& text : relays_.Get()) {
    auto addr = ::p2p::multiaddr::Multiaddr::Parse(text);
    if (!addr) continue;
    auto relay = ::p2p::peer::AddrInfoFromP2pAddr(*addr);
    if (!relay || KnownRelays.Load(relay->ID.String()) != true) continue;
    std::string circuit = text + "/p2p-circuit/p2p/" + std::string(peer_id);
    if (std::ranges::find(out, circuit) == out.end()) out.push_back(std::move(circuit));
  }
  return out;
}

RelayKeepAliveTexts DataPlaneRelayTexts() {
  return {.fn = kRelayDialFn,
          .restart = "relay peer {} failed {} consecutive checks, requesting dataplane restart",
          .exiting = "Exiting connect to relay nodes"};
}

RelayKeepAliveState& DataPlaneRelays() {
  static RelayKeepAliveState state(RelayPeers(), DataPlaneRestartRequested, RelayDialState(),
                                   UnreachablePeerDialState(), DataPlaneRelayTexts());
  return state;
}

}  // namespace zerla::p2p
