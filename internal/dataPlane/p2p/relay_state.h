#pragma once

// What a plane's relay keep-alive keeps for the life of the process, across restarts of the
// plane: how many checks in a row found each relay unreachable, which relays it has tried to
// reconnect (circuit addresses go only through those), the restart flag it raises, and its two
// dial-state records. The data plane has one (DataPlaneRelays); the control plane makes its own
// with its own list, flag, records and texts.
// Threading: every member is thread-safe; the counts have their own lock.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "internal/dataPlane/forwarding/concurrent_map.h"
#include "internal/dataPlane/p2p/dial_state_log.h"
#include "internal/dataPlane/p2p/peer_lists.h"
#include "internal/dataPlane/p2p/stack_names.h"

namespace zerla::p2p {

// Consecutive failed checks after which a plane restart is requested instead of a reconnect.
inline constexpr int kRelayCheckLimit = 5;

struct RelayKeepAliveTexts {
  std::string fn;       // `fn` of the loop's own entries
  std::string restart;  // the restart request: "{}" the shortened relay ID, then the count
  std::string exiting;  // the loop's last entry
};

struct relayReconnectState {
  int attempts = 0;
};

// The outcome of one failed check.
struct RelayAttempt {
  bool limit_reached = false;
  int count = 0;
  bool set_flag = false;  // this call raised the restart flag
};

class RelayKeepAliveState {
 public:
  // `relays`, `restart_requested` and both records outlive the state.
  RelayKeepAliveState(PeerList& relays, std::atomic<uint32_t>& restart_requested,
                      DialStateLog& relay_log, DialStateLog& unreachable_log,
                      RelayKeepAliveTexts texts);

  // Counts a failed check of `relay_id`. At kRelayCheckLimit, unless `others_reachable` (another
  // relay of the list is connected), the count starts again from 0 and the restart flag is raised
  // from 0 to 1 (left alone when raised already). With another relay reachable a restart would
  // only drop the links that work: the count goes on and the relay is retried on its own.
  RelayAttempt recordRelayReconnectAttempt(const std::string& relay_id,
                                           bool others_reachable = false);
  void resetRelayReconnectState(const std::string& relay_id);
  [[nodiscard]] int Attempts(const std::string& relay_id) const;

  // "<relay text>/p2p-circuit/p2p/<peer>" for each text of the relay list, in list order, whose
  // relay is in KnownRelays; texts that do not end in a p2p component give none.
  [[nodiscard]] std::vector<std::string> GetUnreachablePeerRelayAddr(
      std::string_view peer_id) const;

  [[nodiscard]] PeerList& Relays() const { return relays_; }
  [[nodiscard]] DialStateLog& RelayLog() const { return relay_log_; }
  [[nodiscard]] DialStateLog& UnreachableLog() const { return unreachable_log_; }
  [[nodiscard]] const RelayKeepAliveTexts& Texts() const { return texts_; }

  // Relays the keep-alive has tried to reconnect at least once; never shrinks.
  forwarding::ConcurrentMap<std::string, bool> KnownRelays;

 private:
  PeerList& relays_;
  std::atomic<uint32_t>& restart_requested_;
  DialStateLog& relay_log_;
  DialStateLog& unreachable_log_;
  const RelayKeepAliveTexts texts_;
  mutable base::Mutex mu_;
  std::map<std::string, relayReconnectState> relayReconnectStates_;
};

// Raised by the data plane's relay keep-alive; the WAN watchdog swaps it back to 0 and restarts
// the plane.
extern std::atomic<uint32_t> DataPlaneRestartRequested;

// The data plane's texts: fn "connect_to_relay_nodes".
[[nodiscard]] RelayKeepAliveTexts DataPlaneRelayTexts();

// The data plane's state: RelayPeers, DataPlaneRestartRequested, RelayDialState and
// UnreachablePeerDialState.
[[nodiscard]] RelayKeepAliveState& DataPlaneRelays();

}  // namespace zerla::p2p
