/*
 * Supplies helpers for metrics code: reusable label lists, collector registration and fixed label
 * texts for connections. A caller takes a StringSlice from a shared pool, fills it with Set, uses
 * the returned labels and puts the slice back. Within a slice, strings move between values and
 * kept, so their buffers are reused instead of being allocated for each set of labels.
 */
#include "p2p-stack/p2p/metricshelper/metricshelper.h"

#include <cstdlib>
#include <mutex>

#include "base/sync.h"
#include "p2p-stack/log/log.h"

namespace p2p::metricshelper {
namespace {

// Slices are made with this much room, and PutStringSlice accepts none with less.
constexpr size_t kCapacity = 8;

struct Pool {
  base::Mutex mu;
  std::vector<std::unique_ptr<StringSlice>> free;
};

// Moves the texts of `values` to `kept` (their storage moves with them), leaving it empty.
void Keep(StringSlice& slice) {
  while (!slice.values.empty()) {
    // Pushing only while there is room means kept never reallocates; texts beyond its capacity are
    // dropped.
    if (slice.kept.size() < slice.kept.capacity())
      slice.kept.push_back(std::move(slice.values.back()));
    slice.values.pop_back();
  }
}

Pool& ThePool() {
  // Never destroyed, so the pool can still be used while other static objects are torn down at
  // exit.
  static Pool& pool = *new Pool();
  return pool;
}

const log::Logger& logger() {
  static const log::Logger& instance = *new log::Logger("metricshelper");
  return instance;
}

}  // namespace

std::unique_ptr<StringSlice> GetStringSlice() {
  {
    Pool& pool = ThePool();
    std::lock_guard lock(pool.mu);
    if (!pool.free.empty()) {
      std::unique_ptr<StringSlice> slice = std::move(pool.free.back());
      pool.free.pop_back();
      return slice;
    }
  }
  auto slice = std::make_unique<StringSlice>();
  slice->values.reserve(kCapacity);
  slice->kept.reserve(kCapacity);
  return slice;
}

// Takes ownership of a slice that must not be null. Labels returned by its Set must no longer be
// used, since the next holder overwrites them.
void PutStringSlice(std::unique_ptr<StringSlice> slice) {
  if (slice->values.capacity() < kCapacity) {
    logger().Errorf("expected a string slice with capacity 8 or greater, got {}",
                    slice->values.capacity());
    std::abort();
  }
  // Done before locking, so the mutex covers no more than the push.
  Keep(*slice);
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mu);
  pool.free.push_back(std::move(slice));
}

const base::metrics::LabelValues& StringSlice::Set(std::initializer_list<std::string_view> labels) {
  // Ends the use of labels from an earlier Set. With kept empty, values a, b, c become kept c, b,
  // a; taking from the back then gives the first new label the buffer of a.
  Keep(*this);
  for (std::string_view label : labels) {
    if (kept.empty()) {
      values.emplace_back(label);
      continue;
    }
    values.push_back(std::move(kept.back()));
    kept.pop_back();
    // assign writes into the string's existing buffer when the label fits.
    values.back().assign(label);
  }
  return values;
}

void RegisterCollectors(
    base::metrics::Registerer& reg,
    std::initializer_list<std::shared_ptr<base::metrics::Collector>> collectors) {
  for (const std::shared_ptr<base::metrics::Collector>& c : collectors) {
    base::Result<void> registered = reg.Register(c);
    // A collector that is already registered is fine, so repeated calls with the same ones do no
    // harm; another error aborts the process.
    if (registered || registered.error().IsA<base::metrics::AlreadyRegisteredError>()) continue;
    logger().Error(registered.error().Message());
    std::abort();
  }
}

const char* GetDirection(network::Direction dir) {
  switch (dir) {
    case network::Direction::DirInbound:
      return "inbound";
    case network::Direction::DirOutbound:
      return "outbound";
    default:
      return "unknown";
  }
}

// Returns string literals, as GetDirection and GetTransport do, so callers need neither allocate
// nor free.
const char* GetIPVersion(const multiaddr::Multiaddr& addr) {
  if (addr.Empty()) return "unknown";
  switch (addr.Components().front().Code()) {
    case multiaddr::kIp4:
    case multiaddr::kDns4:
      return "ip4";
    case multiaddr::kIp6:
    case multiaddr::kDns6:
      return "ip6";
    default:
      return "unknown";
  }
}

const char* GetTransport(const multiaddr::Multiaddr& addr) {
  const auto components = addr.Components();
  // Goes from the end, so with tcp followed by wss the answer is "wss"; components that are no
  // transport are passed over.
  for (auto it = components.rbegin(); it != components.rend(); ++it) {
    switch (it->Code()) {
      case multiaddr::kP2PCircuit:
        return "p2p-circuit";
      case multiaddr::kWebRtc:
        return "webrtc";
      case multiaddr::kWebRtcDirect:
        return "webrtc-direct";
      case multiaddr::kWebTransport:
        return "webtransport";
      case multiaddr::kQuic:
        return "quic";
      case multiaddr::kQuicV1:
        return "quic-v1";
      case multiaddr::kWss:
        return "wss";
      case multiaddr::kWs:
        return "ws";
      case multiaddr::kTcp:
        return "tcp";
      default:
        break;
    }
  }
  return "other";
}

}  // namespace p2p::metricshelper
