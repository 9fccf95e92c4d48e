#pragma once

// A node's view of its own reachability from the internet, and the switch of its dial-back
// service. New builds the detector the options ask for: a fixed status when one is forced, else
// the ambient detector, which asks connected peers to dial it back.
// Threading: Status is callable from any thread; Close once, from the owner.
// Ownership: the host outlives the result, which the host's own Close closes.

#include <memory>
#include <vector>

#include "base/result.h"
#include "p2p-stack/core/host/host.h"
#include "p2p-stack/core/network/types.h"
#include "p2p-stack/p2p/host/autonat/options.h"

namespace p2p::autonat {

class AutoNAT {
 public:
  virtual ~AutoNAT() = default;
  virtual base::Result<void> Close() = 0;
  [[nodiscard]] virtual network::Reachability Status() const = 0;
};

// What a host offers when it knows more addresses than it advertises; New tests the full list
// of such a host by default.
class AllAddrsHost {
 public:
  virtual ~AllAddrsHost() = default;
  [[nodiscard]] virtual std::vector<multiaddr::Multiaddr> AllAddrs() const = 0;
};

// The first failing option's error and a bus error are returned as they are.
[[nodiscard]] base::Result<std::unique_ptr<AutoNAT>> New(host::Host& h, std::vector<Option> opts);

}  // namespace p2p::autonat
