/*
 * Test doubles for the two points that can turn a connection away, a resource manager and a
 * connection gater. OpenConnection counts the call, then either refuses it or keeps a shared scope
 * in a list, which Opened and Ended later read under the same mutex. A test steers both doubles
 * through their public refuse flags.
 */
#include "p2p-stack/p2p/transport/tcpreuse/testing/counting_rcmgr.h"

#include <algorithm>

#include "p2p-stack/core/network/errors.h"

namespace p2p::tcpreuse::testing {

base::Result<std::shared_ptr<network::ConnManagementScope>> CountingResourceManager::OpenConnection(
    network::Direction /*dir*/, bool /*use_fd*/, const multiaddr::Multiaddr& /*remote*/) {
  // Counted ahead of the refusal check: one refused call and two granted ones give Asked() 3 and
  // Opened() 2.
  ++asked_;
  if (refuse) return std::unexpected(network::ErrResourceLimitExceeded);
  auto scope = std::make_shared<network::testing::CountingScope>();
  std::lock_guard lock(mu_);
  // The list shares ownership with the caller, so the done count can still be read after the
  // caller drops its pointer.
  scopes_.push_back(scope);
  return scope;
}

base::Result<std::shared_ptr<network::StreamManagementScope>> CountingResourceManager::OpenStream(
    const peer::ID& /*p*/, network::Direction /*dir*/) {
  return std::unexpected(base::Error("no streams here"));
}

base::Result<void> CountingResourceManager::ViewPeer(const peer::ID& /*p*/,
                                                     const ViewFunc<network::PeerScope>& /*fn*/) {
  // Reports success without running the callback, as do the other View methods below.
  return {};
}
base::Result<void> CountingResourceManager::ViewProtocol(
    const protocol::ID& /*proto*/, const ViewFunc<network::ProtocolScope>& /*fn*/) {
  return {};
}
base::Result<void> CountingResourceManager::ViewService(
    const std::string& /*service*/, const ViewFunc<network::ServiceScope>& /*fn*/) {
  return {};
}
base::Result<void> CountingResourceManager::ViewSystem(
    const ViewFunc<network::ResourceScope>& /*fn*/) {
  return {};
}
base::Result<void> CountingResourceManager::ViewTransient(
    const ViewFunc<network::ResourceScope>& /*fn*/) {
  return {};
}

int CountingResourceManager::Opened() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(scopes_.size());
}

int CountingResourceManager::Ended() const {
  std::lock_guard lock(mu_);
  // Tests for more than zero, so a scope ended twice counts once.
  return static_cast<int>(
      std::ranges::count_if(scopes_, [](const auto& s) { return s->done.load() > 0; }));
}

bool AcceptGater::InterceptAccept(const network::ConnMultiaddrs& /*addrs*/) {
  ++asked;
  return !refuse;
}

}  // namespace p2p::tcpreuse::testing
