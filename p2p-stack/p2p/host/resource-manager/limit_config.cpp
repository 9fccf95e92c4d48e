/*
 * Turns a scaling table and a machine's memory and descriptor figures into concrete limits, merges
 * partial overrides with concrete defaults, and serves a finished configuration through a
 * read-only limiter. Scale produces the concrete values, PartialLimitConfig::Build lays overrides
 * over such values, and NewFixedLimiter keeps a copy of the outcome. Conversions between the
 * partial and concrete forms walk a table of member pointers for the unkeyed rows and ForEachMap
 * for the keyed ones. Apply and Build both handle the rows first, because map entries fall back on
 * rows that are already merged.
 */
#include "p2p-stack/p2p/host/resource-manager/limit_config.h"

#include <cmath>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "p2p-stack/p2p/host/resource-manager/log.h"

namespace p2p::resource_manager {
namespace {

// The comparison in scale() is strict, so exactly 128 MiB still yields the bare base values.
constexpr int64_t kScaleThreshold = 128 * kMiB;

// Counts grow in 32-bit two's-complement arithmetic: products and sums wrap instead of
// overflowing, and the shift is arithmetic.
int32_t GrowCount(int32_t base, int32_t increase, int32_t mib) {
  // The increase is per GiB while the memory is counted in MiB, hence the later shift by 10.
  // Multiplying first preserves part-GiB growth: an increase of 128 at 1536 MiB gives 196608 >> 10
  // = 192, where dividing first would give 128.
  const auto product =
      static_cast<int32_t>(static_cast<uint32_t>(increase) * static_cast<uint32_t>(mib));
  return static_cast<int32_t>(static_cast<uint32_t>(base) + static_cast<uint32_t>(product >> 10));
}

int64_t GrowMemory(int64_t base, int64_t increase, int32_t mib) {
  // `mib` is widened before the multiplication so that the product is formed in 64 bits. An
  // increase of 1 GiB at 1536 MiB adds 1.5 GiB.
  const auto product = static_cast<int64_t>(static_cast<uint64_t>(increase) *
                                            static_cast<uint64_t>(static_cast<int64_t>(mib)));
  return static_cast<int64_t>(static_cast<uint64_t>(base) + static_cast<uint64_t>(product >> 10));
}

int32_t ScaleFD(int32_t base, double fraction, int32_t num_fd) {
  // Written as a negated comparison so that a NaN fraction also returns the base. A descriptor
  // count of zero or less leaves the base unchanged too.
  if (!(fraction > 0) || num_fd <= 0) return base;
  // Truncated toward zero; clamped so that a fraction above 1 cannot leave the count's range.
  const double share = std::trunc(fraction * num_fd);
  // The bound is tested before the cast because converting an out-of-range double to an integer is
  // undefined behaviour.
  const int32_t fd = share >= std::numeric_limits<int32_t>::max()
                         ? std::numeric_limits<int32_t>::max()
                         : static_cast<int32_t>(share);
  // The base is a floor: with base 512 and fraction 0.25, 1024 descriptors give 256 and so 512,
  // while 8192 give 2048.
  return fd < base ? base : fd;
}

BaseLimit scale(const baseLimitConfig& row, int64_t memory, int32_t num_fd) {
  // Whole MiB only; a partial one is dropped. Passing 0 below the threshold makes the growth terms
  // vanish, yet ScaleFD still runs, since descriptors do not depend on memory.
  const int32_t mib = memory > kScaleThreshold ? static_cast<int32_t>(memory >> 20) : 0;
  const BaseLimit& b = row.Base;
  const BaseLimitIncrease& i = row.Increase;
  return BaseLimit(GrowCount(b.Streams, i.Streams, mib),
                   GrowCount(b.StreamsInbound, i.StreamsInbound, mib),
                   GrowCount(b.StreamsOutbound, i.StreamsOutbound, mib),
                   GrowCount(b.Conns, i.Conns, mib), GrowCount(b.ConnsInbound, i.ConnsInbound, mib),
                   GrowCount(b.ConnsOutbound, i.ConnsOutbound, mib),
                   ScaleFD(b.FD, i.FDFraction, num_fd), GrowMemory(b.Memory, i.Memory, mib));
}

// Rebuilds a map with `f` applied to its values. An absent input gives an absent result, while an
// empty one gives an empty map.
template <typename K, typename From, typename To, typename F>
OptionalMap<K, To> MapEntries(const OptionalMap<K, From>& in, F f) {
  if (!in) return std::nullopt;
  std::map<K, To> out;
  for (const auto& [key, value] : *in) out.emplace(key, f(value));
  return out;
}

template <typename K>
void Store(OptionalMap<K, baseLimitConfig>& map, const K& key, const BaseLimit& base,
           const BaseLimitIncrease& increase) {
  // The map must exist before it is indexed; dereferencing an empty optional is undefined.
  if (!map) map.emplace();
  (*map)[key] = baseLimitConfig{.Base = base, .Increase = increase};
}

// The unkeyed rows of the three configurations, pairwise.
template <typename A, typename B>
using RowPair = std::pair<A PartialLimitConfig::*, B ConcreteLimitConfig::*>;
// ToPartialLimitConfig, Apply and Build all loop over this table, so a new unkeyed row has to be
// added here. If left out, Build would silently keep the default's value for it, because its
// result starts as a copy of the defaults.
constexpr RowPair<ResourceLimits, BaseLimit> kRows[] = {
    {&PartialLimitConfig::System, &ConcreteLimitConfig::system},
    {&PartialLimitConfig::Transient, &ConcreteLimitConfig::transient},
    {&PartialLimitConfig::AllowlistedSystem, &ConcreteLimitConfig::allowlistedSystem},
    {&PartialLimitConfig::AllowlistedTransient, &ConcreteLimitConfig::allowlistedTransient},
    {&PartialLimitConfig::ServiceDefault, &ConcreteLimitConfig::serviceDefault},
    {&PartialLimitConfig::ServicePeerDefault, &ConcreteLimitConfig::servicePeerDefault},
    {&PartialLimitConfig::ProtocolDefault, &ConcreteLimitConfig::protocolDefault},
    {&PartialLimitConfig::ProtocolPeerDefault, &ConcreteLimitConfig::protocolPeerDefault},
    {&PartialLimitConfig::PeerDefault, &ConcreteLimitConfig::peerDefault},
    {&PartialLimitConfig::Conn, &ConcreteLimitConfig::conn},
    {&PartialLimitConfig::Stream, &ConcreteLimitConfig::stream},
};
// Used by Scale alone. A row left out here would stay at zero in the result, and a zero limit
// refuses every charge.
constexpr std::pair<baseLimitConfig ScalingLimitConfig::*, BaseLimit ConcreteLimitConfig::*>
    kScalingRows[] = {
        {&ScalingLimitConfig::system, &ConcreteLimitConfig::system},
        {&ScalingLimitConfig::transient, &ConcreteLimitConfig::transient},
        {&ScalingLimitConfig::allowlistedSystem, &ConcreteLimitConfig::allowlistedSystem},
        {&ScalingLimitConfig::allowlistedTransient, &ConcreteLimitConfig::allowlistedTransient},
        {&ScalingLimitConfig::serviceDefault, &ConcreteLimitConfig::serviceDefault},
        {&ScalingLimitConfig::servicePeerDefault, &ConcreteLimitConfig::servicePeerDefault},
        {&ScalingLimitConfig::protocolDefault, &ConcreteLimitConfig::protocolDefault},
        {&ScalingLimitConfig::protocolPeerDefault, &ConcreteLimitConfig::protocolPeerDefault},
        {&ScalingLimitConfig::peerDefault, &ConcreteLimitConfig::peerDefault},
        {&ScalingLimitConfig::conn, &ConcreteLimitConfig::conn},
        {&ScalingLimitConfig::stream, &ConcreteLimitConfig::stream},
};

// Calls f(partial map, concrete map, fallback row of the partial, fallback row of the concrete)
// for each of the five maps.
template <typename P, typename C, typename F>
void ForEachMap(P& partial, C& concrete, F f) {
  // Constness is deduced for each side, so one helper serves both directions: ToPartialLimitConfig
  // writes the partial side and reads the concrete one, and Build does the reverse. Each map must
  // stay paired with its own fallback row.
  f(partial.Service, concrete.service, partial.ServiceDefault, concrete.serviceDefault);
  f(partial.ServicePeer, concrete.servicePeer, partial.ServicePeerDefault,
    concrete.servicePeerDefault);
  f(partial.Protocol, concrete.protocol, partial.ProtocolDefault, concrete.protocolDefault);
  f(partial.ProtocolPeer, concrete.protocolPeer, partial.ProtocolPeerDefault,
    concrete.protocolPeerDefault);
  f(partial.Peer, concrete.peer, partial.PeerDefault, concrete.peerDefault);
}

// Answers lookups from one immutable configuration. Fixed rows are returned as pointers into it;
// keyed lookups return a copy of the matching entry or, without one, the fallback row.
class fixedLimiter final : public Limiter {
 public:
  explicit fixedLimiter(ConcreteLimitConfig cfg)
      : cfg_(std::make_shared<const ConcreteLimitConfig>(std::move(cfg))) {}

  std::shared_ptr<const Limit> GetAllowlistedSystemLimits() const override {
    return Row(cfg_->allowlistedSystem);
  }
  std::shared_ptr<const Limit> GetAllowlistedTransientLimits() const override {
    return Row(cfg_->allowlistedTransient);
  }
  std::shared_ptr<const Limit> GetConnLimits() const override { return Row(cfg_->conn); }
  std::shared_ptr<const Limit> GetPeerLimits(const peer::ID& p) const override {
    return Keyed(cfg_->peer, p, cfg_->peerDefault);
  }
  std::shared_ptr<const Limit> GetProtocolLimits(const protocol::ID& proto) const override {
    return Keyed(cfg_->protocol, proto, cfg_->protocolDefault);
  }
  std::shared_ptr<const Limit> GetProtocolPeerLimits(const protocol::ID& proto) const override {
    return Keyed(cfg_->protocolPeer, proto, cfg_->protocolPeerDefault);
  }
  std::shared_ptr<const Limit> GetServiceLimits(const std::string& svc) const override {
    return Keyed(cfg_->service, svc, cfg_->serviceDefault);
  }
  std::shared_ptr<const Limit> GetServicePeerLimits(const std::string& svc) const override {
    return Keyed(cfg_->servicePeer, svc, cfg_->servicePeerDefault);
  }
  // The peer is ignored: streams of all peers get the same row.
  std::shared_ptr<const Limit> GetStreamLimits(const peer::ID& /*p*/) const override {
    return Row(cfg_->stream);
  }
  std::shared_ptr<const Limit> GetSystemLimits() const override { return Row(cfg_->system); }
  std::shared_ptr<const Limit> GetTransientLimits() const override { return Row(cfg_->transient); }

 private:
  // A row shares the configuration's lifetime; nothing changes it after construction.
  std::shared_ptr<const Limit> Row(const BaseLimit& row) const {
    // The aliasing constructor points at the row but shares ownership of the whole configuration,
    // so a limit remains valid after the limiter is gone. `row` must therefore be a member of
    // *cfg_, as it is for the callers here.
    return std::shared_ptr<const Limit>(cfg_, &row);
  }
  template <typename K>
  std::shared_ptr<const Limit> Keyed(const OptionalMap<K, BaseLimit>& map, const K& key,
                                     const BaseLimit& fallback) const {
    if (map) {
      // An entry found is used whole. Its zero fields are not filled from the fallback row, so
      // they block that resource; merging has to happen earlier, in PartialLimitConfig::Build.
      if (auto it = map->find(key); it != map->end())
        return std::make_shared<BaseLimit>(it->second);
    }
    return Row(fallback);
  }

  // Const and never reassigned, which is what lets threads read it without a lock.
  std::shared_ptr<const ConcreteLimitConfig> cfg_;
};

}  // namespace

void ScalingLimitConfig::AddServiceLimit(const std::string& svc, const BaseLimit& base,
                                         const BaseLimitIncrease& increase) {
  Store(service, svc, base, increase);
}

void ScalingLimitConfig::AddServicePeerLimit(const std::string& svc, const BaseLimit& base,
                                             const BaseLimitIncrease& increase) {
  Store(servicePeer, svc, base, increase);
}

void ScalingLimitConfig::AddProtocolLimit(const protocol::ID& proto, const BaseLimit& base,
                                          const BaseLimitIncrease& increase) {
  Store(protocol, proto, base, increase);
}

void ScalingLimitConfig::AddProtocolPeerLimit(const protocol::ID& proto, const BaseLimit& base,
                                              const BaseLimitIncrease& increase) {
  Store(protocolPeer, proto, base, increase);
}

ConcreteLimitConfig ScalingLimitConfig::Scale(int64_t memory, int32_t num_fd) const {
  ConcreteLimitConfig out;
  // Both figures go unchanged to each row, so rows are scaled independently and are not shares of
  // a common total.
  for (const auto& [from, to] : kScalingRows) out.*to = scale(this->*from, memory, num_fd);
  const auto grow = [&](const baseLimitConfig& row) { return scale(row, memory, num_fd); };
  out.service = MapEntries<std::string, baseLimitConfig, BaseLimit>(service, grow);
  out.servicePeer = MapEntries<std::string, baseLimitConfig, BaseLimit>(servicePeer, grow);
  out.protocol = MapEntries<protocol::ID, baseLimitConfig, BaseLimit>(protocol, grow);
  out.protocolPeer = MapEntries<protocol::ID, baseLimitConfig, BaseLimit>(protocolPeer, grow);
  out.peer = MapEntries<peer::ID, baseLimitConfig, BaseLimit>(peer, grow);
  return out;
}

PartialLimitConfig ConcreteLimitConfig::ToPartialLimitConfig() const {
  PartialLimitConfig out;
  // The outcome has no "default" codes, because a concrete zero turns into "blockAll". Building it
  // against other defaults therefore gives the same row values back.
  for (const auto& [partial, concrete] : kRows) out.*partial = (this->*concrete).ToResourceLimits();
  ForEachMap(out, *this, [](auto& to, const auto& from, auto&, const auto&) {
    if (!from) return;
    // Created only after the check above, so an absent map stays absent and an empty one stays
    // present.
    to.emplace();
    for (const auto& [key, limit] : *from) to->emplace(key, limit.ToResourceLimits());
  });
  return out;
}

void PartialLimitConfig::Apply(const PartialLimitConfig& other) {
  for (const auto& row : kRows) (this->*row.first).Apply(other.*row.first);
  // Entries the other lacks fall back on this configuration's row, applied just above.
  const auto apply = [](auto& mine, const auto& theirs, const ResourceLimits& fallback) {
    if (mine) {
      for (auto& [key, limits] : *mine) {
        if (theirs) {
          if (auto it = theirs->find(key); it != theirs->end()) {
            limits.Apply(it->second);
            // A key found on both sides takes only the other's entry. Fields that are "default" in
            // both stay "default" and do not pick up the fallback row.
            continue;
          }
        }
        limits.Apply(fallback);
      }
    }
    if (!theirs) return;
    if (!mine) mine.emplace();
    // try_emplace leaves keys that are already present alone, since the loop above has merged
    // them. Entries that only the other side has are copied as they are, without the fallback row.
    for (const auto& [key, limits] : *theirs) mine->try_emplace(key, limits);
  };
  apply(Service, other.Service, ServiceDefault);
  apply(ServicePeer, other.ServicePeer, ServicePeerDefault);
  apply(Protocol, other.Protocol, ProtocolDefault);
  apply(ProtocolPeer, other.ProtocolPeer, ProtocolPeerDefault);
  apply(Peer, other.Peer, PeerDefault);
}

ConcreteLimitConfig PartialLimitConfig::Build(const ConcreteLimitConfig& defaults) const {
  // Starting from a copy carries over the defaults' map entries that no override mentions.
  ConcreteLimitConfig out = defaults;
  for (const auto& [partial, concrete] : kRows) {
    // Reads from `defaults` and writes to `out`; this has to finish before the maps are built,
    // because they take their fallback rows from `out`.
    out.*concrete = (this->*partial).Build(defaults.*concrete);
  }
  ForEachMap(*this, out, [](const auto& partial, auto& built, const auto&, const auto& row) {
    // Absent on both sides stays absent. If either side has the map, the result has one, even if
    // it is empty.
    if (!partial && !built) return;
    // Works on a copy of the default entries, or on an empty map when there are none.
    auto merged = built.value_or(typename std::decay_t<decltype(built)>::value_type{});
    if (partial) {
      for (const auto& [key, limits] : *partial) {
        auto it = merged.find(key);
        // A key known to the defaults is built against its own entry, a new key against the row
        // built above. If the defaults' row has Conns 8 and the override sets it to 20, a new key
        // with Conns "default" gets 20, while a key whose default entry has 5 keeps 5.
        const BaseLimit against = it != merged.end() ? it->second : row;
        merged[key] = limits.Build(against);
      }
    }
    built = std::move(merged);
  });
  return out;
}

std::shared_ptr<Limiter> NewFixedLimiter(const ConcreteLimitConfig& cfg) {
  // The level is tested first so that the conversion and the JSON dump are paid for only when the
  // message is wanted.
  if (logger().Enabled(log::Level::kDebug)) {
    // Logged in the partial form, so zero and maximum values show up as codes instead of raw
    // numbers.
    nlohmann::ordered_json limits = cfg.ToPartialLimitConfig();
    logger().Debug("initializing new limiter with config", {{"limits", limits.dump()}});
  }
  // The limiter owns its copy, so later changes to the caller's `cfg` do not affect it.
  return std::make_shared<fixedLimiter>(cfg);
}

}  // namespace p2p::resource_manager
