#pragma once

// PairingRelay: the relay's side of the address exchange, as the tests play it. Each node sends
// its ExchangeData on the address-exchange protocol; the relay keeps the address it sees that
// node's connection come from (its address outside its NAT). Once a node names as still relayed
// a neighbour that has sent its own data, the relay sends each of the two, on a stream it opens
// to it, a PeerAddressUpdate with the other's observed address.
// Threading: the handler runs on each inbound stream's thread and sends the two updates there;
// the record of the nodes is under a lock. Ownership: registers its handler on `host` when made
// and removes it when dropped; streams that arrive after that are reset. The relay program sets
// one up when started with --pairing.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "p2p-stack/core/host/host.h"

namespace e2e {

// An ExchangeData larger than this is refused: it would name far more nodes than a test has.
inline constexpr size_t kMaxExchangeData = 64 * 1024;

class PairingRelay {
 public:
  // `report`, when set, gets one line per stream taken or refused and per update sent.
  explicit PairingRelay(std::shared_ptr<::p2p::host::Host> host,
                        std::function<void(std::string_view)> report = nullptr);
  ~PairingRelay();
  PairingRelay(const PairingRelay&) = delete;
  PairingRelay& operator=(const PairingRelay&) = delete;

  // Updates written and closed without an error so far.
  [[nodiscard]] uint64_t UpdatesSent() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace e2e
