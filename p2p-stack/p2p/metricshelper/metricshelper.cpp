#include "p2p-stack/p2p/metricshelper/metricshelper.h"

#include <cstdlib>
#include <mutex>

#include "base/sync.h"
#include "p2p-stack/log/log.h"

namespace p2p::metricshelper {
namespace {

constexpr size_t kCapacity = 8;

struct Pool {
  base::Mutex mu;
  std::vector<std::unique_ptr<LabelValues>> free;
};

Pool& ThePool() {
  static Pool& pool = *new Pool();
  return pool;
}

const log::Logger& logger() {
  static const log::Logger& instance = *new log::Logger("metricshelper");
  return instance;
}

}  // namespace

std::unique_ptr<LabelValues> GetStringSlice() {
  {
    Pool& pool = ThePool();
    std::lock_guard lock(pool.mu);
    if (!pool.free.empty()) {
      std::unique_ptr<LabelValues> slice = std::move(pool.free.back());
      pool.free.pop_back();
      return slice;
    }
  }
  auto slice = std::make_unique<LabelValues>();
  slice->reserve(kCapacity);
  return slice;
}

void PutStringSlice(std::unique_ptr<LabelValues> slice) {
  if (slice->capacity() < kCapacity) {
    logger().Errorf("expected a string slice with capacity 8 or greater, got {}",
                    slice->capacity());
    std::abort();
  }
  slice->clear();
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mu);
  pool.free.push_back(std::move(slice));
}

const LabelValues& PooledLabels::Set(std::initializer_list<std::string_view> values) {
  slice_->clear();
  for (std::string_view v : values) slice_->emplace_back(v);
  return *slice_;
}

void RegisterCollectors(Registerer& reg,
                        std::initializer_list<std::shared_ptr<Collector>> collectors) {
  for (const std::shared_ptr<Collector>& c : collectors) {
    base::Result<void> registered = reg.Register(c);
    if (registered || registered.error().IsA<AlreadyRegisteredError>()) continue;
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
