/*
 * Tracks current and peak memory in atomics without a lock, while a mutex guards the service and
 * protocol names.
 */
#include "p2p-stack/core/network/testing/counting_stream_scope.h"

#include <algorithm>
#include <mutex>

namespace p2p::network::testing {

base::Result<std::shared_ptr<ResourceScopeSpan>> CountingStreamScope::BeginSpan() {
  return std::shared_ptr<ResourceScopeSpan>(NullScope::Get());
}

base::Result<void> CountingStreamScope::ReserveMemory(int64_t size, uint8_t priority) {
  // Recorded before the refusal, so a test can see the priority of a refused request too.
  last_priority = priority;
  if (refuse_memory) return std::unexpected(base::Error("memory refused"));
  const int64_t now = reserved += size;
  int64_t seen = peak.load();
  // A failed exchange reloads `seen`, so the loop ends once the peak is at least `now`: a thread
  // at 30 leaves another's 50 alone.
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return {};
}

base::Result<void> CountingStreamScope::SetService(const std::string& service) {
  if (refuse_service) return std::unexpected(base::Error("service refused"));
  std::lock_guard lock(mu_);
  service_ = service;
  return {};
}

std::string CountingStreamScope::Service() const {
  std::lock_guard lock(mu_);
  return service_;
}

protocol::ID ScopedStream::Protocol() const {
  std::lock_guard lock(mu_);
  return protocol_;
}

base::Result<void> ScopedStream::SetProtocol(const protocol::ID& proto) {
  std::lock_guard lock(mu_);
  protocol_ = proto;
  return {};
}

}  // namespace p2p::network::testing
