#pragma once

// A dialer network for service tests: a recording peerstore of its own, and dials that succeed
// at once (a connection whose remote address is the first address the peerstore holds for the
// peer) or, with `fail` set, fail at once. Counts what the service asks of it. Thread-safe.

#include <atomic>
#include <memory>
#include <vector>

#include "p2p-stack/p2p/host/peerstore/testing/forwarding_peerstore.h"
#include "p2p-stack/p2p/net/connmgr/testing/fake_conn.h"

namespace p2p::autonat::testing {

class FakeDialer final : public connmgr::testing::NoNetwork {
 public:
  FakeDialer();

  base::Result<void> Close() override;
  base::Result<void> ClosePeer(const peer::ID& p) override;
  base::Result<std::shared_ptr<network::Conn>> DialPeer(const base::Context& ctx,
                                                        const peer::ID& p) override;
  std::shared_ptr<peerstore::Peerstore> Peerstore() const override { return peers; }

  // The addresses the peerstore held at each dial, in order.
  [[nodiscard]] std::vector<std::vector<multiaddr::Multiaddr>> Dialled() const;

  const std::shared_ptr<peerstore::testing::RecordingPeerstore> peers;
  std::atomic<bool> fail = false;
  std::atomic<int> closes = 0;
  std::atomic<int> peer_closes = 0;

 private:
  mutable base::Mutex mu_;
  std::vector<std::vector<multiaddr::Multiaddr>> dialled_;
};

}  // namespace p2p::autonat::testing
