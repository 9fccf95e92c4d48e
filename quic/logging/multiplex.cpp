/*
 * Fans trace events out to several connection tracers through one record. The factory filters the
 * list, then fills each slot of a fresh record with a closure that walks the member list and calls
 * the same slot in the members that have it set. The closures share that list by shared pointer,
 * so the members live as long as one of the closures does.
 */
#include "quic/logging/multiplex.h"

#include <algorithm>
#include <functional>

namespace quic::logging {
namespace {

using Members = std::shared_ptr<const std::vector<std::shared_ptr<ConnectionTracer>>>;

// A new slot must be joined below too; the record is a plain list of callbacks.
static_assert(sizeof(ConnectionTracer) == 31 * sizeof(std::function<void()>));

// The arguments are passed on as lvalues rather than moved, because the next member needs them
// intact.
template <typename... Args>
void join(ConnectionTracer& out, std::function<void(Args...)> ConnectionTracer::*slot,
          const Members& members) {
  out.*slot = [members, slot](Args... args) {
    for (const auto& member : *members) {
      const auto& callback = (*member).*slot;
      // Calling an empty std::function throws, and a member may leave slots unset.
      if (callback) callback(args...);
    }
  };
}

}  // namespace

std::shared_ptr<ConnectionTracer> NewMultiplexedConnectionTracer(
    std::vector<std::shared_ptr<ConnectionTracer>> tracers) {
  // Nulls must go before the size checks, so that {nullptr, a} shrinks to one entry and yields a
  // itself. It also lets the closures dereference members without a test.
  std::erase(tracers, nullptr);
  if (tracers.empty()) return nullptr;
  if (tracers.size() == 1) return tracers.front();
  const Members m =
      std::make_shared<const std::vector<std::shared_ptr<ConnectionTracer>>>(std::move(tracers));
  auto out = std::make_shared<ConnectionTracer>();
  ConnectionTracer& t = *out;
  // The size assertion counts slots, not these calls: a slot without a join here would stay empty
  // in the joined record.
  join(t, &ConnectionTracer::StartedConnection, m);
  join(t, &ConnectionTracer::NegotiatedVersion, m);
  join(t, &ConnectionTracer::SentTransportParameters, m);
  join(t, &ConnectionTracer::ReceivedTransportParameters, m);
  join(t, &ConnectionTracer::RestoredTransportParameters, m);
  join(t, &ConnectionTracer::ChoseALPN, m);
  join(t, &ConnectionTracer::SentLongHeaderPacket, m);
  join(t, &ConnectionTracer::SentShortHeaderPacket, m);
  join(t, &ConnectionTracer::ReceivedLongHeaderPacket, m);
  join(t, &ConnectionTracer::ReceivedShortHeaderPacket, m);
  join(t, &ConnectionTracer::ReceivedRetry, m);
  join(t, &ConnectionTracer::ReceivedVersionNegotiationPacket, m);
  join(t, &ConnectionTracer::BufferedPacket, m);
  join(t, &ConnectionTracer::DroppedPacket, m);
  join(t, &ConnectionTracer::UpdatedMTU, m);
  join(t, &ConnectionTracer::ClosedConnection, m);
  join(t, &ConnectionTracer::Close, m);
  join(t, &ConnectionTracer::UpdatedMetrics, m);
  join(t, &ConnectionTracer::AcknowledgedPacket, m);
  join(t, &ConnectionTracer::LostPacket, m);
  join(t, &ConnectionTracer::UpdatedPTOCount, m);
  join(t, &ConnectionTracer::SetLossTimer, m);
  join(t, &ConnectionTracer::LossTimerExpired, m);
  join(t, &ConnectionTracer::LossTimerCanceled, m);
  join(t, &ConnectionTracer::UpdatedCongestionState, m);
  join(t, &ConnectionTracer::ECNStateUpdated, m);
  join(t, &ConnectionTracer::UpdatedKeyFromTLS, m);
  join(t, &ConnectionTracer::DroppedEncryptionLevel, m);
  join(t, &ConnectionTracer::UpdatedKey, m);
  join(t, &ConnectionTracer::DroppedKey, m);
  join(t, &ConnectionTracer::Debug, m);
  return out;
}

}  // namespace quic::logging
