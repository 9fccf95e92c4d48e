/*
 * Hands out one process-wide scope wherever resources would otherwise be counted. The open calls
 * return a shared pointer to it, while the view calls pass it by reference to the caller's
 * function; the other arguments are ignored. Since the scope keeps no state, callers can share it
 * without a lock.
 */
#include "p2p-stack/core/network/resource_manager.h"

namespace p2p::network {

std::shared_ptr<NullScope> NullScope::Get() {
  // The shared pointer itself is never freed, so the reference count cannot reach zero and the
  // scope stays valid while other statics are destroyed.
  static const auto& scope = *new std::shared_ptr<NullScope>(std::make_shared<NullScope>());
  return scope;
}

base::Result<std::shared_ptr<ResourceScopeSpan>> NullScope::BeginSpan() {
  return std::shared_ptr<ConnManagementScope>(Get());
}

base::Result<std::shared_ptr<ConnManagementScope>> NullResourceManager::OpenConnection(
    Direction /*dir*/, bool /*use_fd*/, const multiaddr::Multiaddr& /*remote*/) {
  return NullScope::Get();
}

base::Result<std::shared_ptr<StreamManagementScope>> NullResourceManager::OpenStream(
    const peer::ID& /*peer*/, Direction /*dir*/) {
  return NullScope::Get();
}

base::Result<void> NullResourceManager::ViewPeer(const peer::ID& /*peer*/,
                                                 const ViewFunc<PeerScope>& fn) {
  return fn(*NullScope::Get());
}

base::Result<void> NullResourceManager::ViewProtocol(const protocol::ID& /*proto*/,
                                                     const ViewFunc<ProtocolScope>& fn) {
  return fn(*NullScope::Get());
}

base::Result<void> NullResourceManager::ViewService(const std::string& /*service*/,
                                                    const ViewFunc<ServiceScope>& fn) {
  return fn(*NullScope::Get());
}

base::Result<void> NullResourceManager::ViewSystem(const ViewFunc<ResourceScope>& fn) {
  return fn(*NullScope::Get());
}

base::Result<void> NullResourceManager::ViewTransient(const ViewFunc<ResourceScope>& fn) {
  return fn(*NullScope::Get());
}

}  // namespace p2p::network
