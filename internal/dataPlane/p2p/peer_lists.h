#pragma once

// The process-wide lists of peer multiaddress texts: the bootstrap peers through which the node
// joins the DHT, and the relays. Their built-in values are settings of the build (empty unless
// it sets them); the relay list is replaced by a self-owned one and keeps it for the life of the
// process. Thread-safe: each list is read and replaced as a whole.

#include <string>
#include <vector>

#include "base/sync.h"
#include "internal/dataPlane/p2p/stack_names.h"

namespace zerla::p2p {

class PeerList {
 public:
  explicit PeerList(std::vector<std::string> built_in) : texts_(std::move(built_in)) {}

  [[nodiscard]] std::vector<std::string> Get() const;
  void Set(std::vector<std::string> texts);

 private:
  mutable base::Mutex mu_;
  std::vector<std::string> texts_;
};

[[nodiscard]] PeerList& BootstrapPeers();
[[nodiscard]] PeerList& RelayPeers();

// The entries of a comma-separated list, without empty ones.
[[nodiscard]] std::vector<std::string> SplitPeerList(std::string_view list);

}  // namespace zerla::p2p
