#pragma once

// The dial-state log: how every peer-link loop reports its dials. A member logs at info only
// when a key's result changes (or is the first for that key), so a peer that keeps failing is
// reported once, not every round. Each member has its own `fn` and its own record.
// Threading: Record may be called from several threads; the record has its own lock.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync.h"
#include "internal/dataPlane/p2p/stack_names.h"
#include "internal/logger/entry.h"

namespace zerla::p2p {

struct DialStateTexts {
  std::string success = "DialPeer connected successfully";
  std::string failure = "DialPeer failed";
};

class DialStateLog {
 public:
  // Entries carry module "dataplane" and `fn`; the control plane passes its own texts.
  explicit DialStateLog(std::string fn, DialStateTexts texts = {});

  // Records the result of a dial of `peer_id` (shown shortened, under "peer_id") under `key`;
  // a failure is logged with its `error`. `extra` fields go on the entry (the circuit address of
  // a relayed dial, say).
  void Record(const std::string& key, std::string_view peer_id,
              const std::optional<base::Error>& failure, const logger::Fields& extra = {});
  void Success(const std::string& key, std::string_view peer_id) {
    Record(key, peer_id, std::nullopt);
  }

 private:
  const std::string fn_;
  const DialStateTexts texts_;
  base::Mutex mu_;
  std::map<std::string, bool> last_ok_;
};

// The `fn` of each member. The first three keep a record per run of their loop, keyed by the
// peer ID text; the others one for the life of the process (below).
inline constexpr const char* kBootstrapDialFn = "connect_to_bootstrap_nodes";
inline constexpr const char* kDHTDialFn = "kad_dht_discover";
inline constexpr const char* kMDNSDialFn = "mdns_discover";
inline constexpr const char* kRelayDialFn = "connect_to_relay_nodes";
inline constexpr const char* kUnreachablePeerDialFn = "connect_to_unreachable_peer";
inline constexpr const char* kUDPHolePunchDialFn = "udp_holepunch";

// The relay keep-alive's member, keyed by the shortened relay peer ID.
[[nodiscard]] DialStateLog& RelayDialState();
// Dials of unreachable neighbours through a relay, keyed by UnreachablePeerKey and logged with
// the field "relay_addr".
[[nodiscard]] DialStateLog& UnreachablePeerDialState();
[[nodiscard]] std::string UnreachablePeerKey(std::string_view short_peer_id,
                                             std::string_view circuit_addr);
// UDP hole punching's member, keyed by the shortened peer ID.
[[nodiscard]] DialStateLog& UDPHolePunchDialState();

}  // namespace zerla::p2p
