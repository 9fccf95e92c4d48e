/*
 * Fakes a dialing network whose outcomes come from the peerstore, the caller's context and the
 * `fail` switch. A test puts addresses into `peers`, lets the service dial, then reads the
 * counters and the recorded lists.
 */
#include "p2p-stack/p2p/host/autonat/testing/fake_dialer.h"

#include <mutex>

#include "p2p-stack/p2p/host/peerstore/pstoremem/peerstore.h"

namespace p2p::autonat::testing {

FakeDialer::FakeDialer()
    : peers(std::make_shared<peerstore::testing::RecordingPeerstore>(
          pstoremem::NewPeerstore().value())) {}

base::Result<void> FakeDialer::Close() {
  ++closes;
  return {};
}

base::Result<void> FakeDialer::ClosePeer(const peer::ID&) {
  ++peer_closes;
  return {};
}

base::Result<std::shared_ptr<network::Conn>> FakeDialer::DialPeer(const base::Context& ctx,
                                                                  const peer::ID& p) {
  std::vector<multiaddr::Multiaddr> addrs = peers->Addrs(p);
  {
    // Recorded before the failure checks, so cancelled and refused dials appear too, with an empty
    // list for an unknown peer.
    std::lock_guard lock(mu_);
    dialled_.push_back(addrs);
  }
  // A finished context wins over `fail`, so the caller gets the context's cause.
  if (ctx.IsDone()) return std::unexpected(ctx.Cause());
  if (fail || addrs.empty()) return std::unexpected(base::Error("connection refused"));
  return std::make_shared<connmgr::testing::FakeConn>(
      p, addrs.front(), connmgr::testing::FakeConnOptions{}, nullptr, *this);
}

std::vector<std::vector<multiaddr::Multiaddr>> FakeDialer::Dialled() const {
  std::lock_guard lock(mu_);
  return dialled_;
}

}  // namespace p2p::autonat::testing
