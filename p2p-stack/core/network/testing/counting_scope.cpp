/*
 * Keeps a running memory total against an adjustable limit and walks a stream through protocol,
 * then service, refusing steps taken out of order.
 */
#include "p2p-stack/core/network/testing/counting_scope.h"

#include "p2p-stack/core/network/errors.h"

namespace p2p::network::testing {

base::Result<std::shared_ptr<ResourceScopeSpan>> CountingScope::BeginSpan() {
  return std::unexpected(base::Error("no spans"));
}

base::Result<void> CountingScope::ReserveMemory(int64_t size, uint8_t /*priority*/) {
  int64_t total = 0;
  // The sum is checked for overflow before it is compared. With a limit of 100 and 80 held, 20
  // more fits exactly and 21 is refused.
  if (__builtin_add_overflow(reserved.load(), size, &total) || total > limit) {
    return std::unexpected(ErrResourceLimitExceeded);
  }
  reserved += size;
  return {};
}

base::Result<void> CountingScope::SetProtocol(const protocol::ID& proto) {
  std::lock_guard lock(mu_);
  protocol_ = proto;
  return {};
}

base::Result<void> CountingScope::SetService(const std::string& service) {
  std::lock_guard lock(mu_);
  if (!protocol_) return std::unexpected(base::Error("stream scope not attached to a protocol"));
  if (service_) return std::unexpected(base::Error("stream scope already attached to a service"));
  // Refusing leaves the service unset, so a later attempt can still succeed.
  if (refuse_service) return std::unexpected(ErrResourceLimitExceeded);
  service_ = service;
  return {};
}

std::optional<std::string> CountingScope::Service() const {
  std::lock_guard lock(mu_);
  return service_;
}

}  // namespace p2p::network::testing
