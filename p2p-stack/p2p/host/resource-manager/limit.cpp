/*
 * Converts between concrete limits and the partial form, in which 0, -1 and -2 are codes instead
 * of amounts. ToResourceLimits encodes a BaseLimit field by field through CodeOf, and
 * ResourceLimits::Build decodes each field against a Limit that supplies the defaults. The two
 * Apply methods fill gaps only, so the receiver's own settings win over the argument's.
 */
#include "p2p-stack/p2p/host/resource-manager/limit.h"

#include "p2p-stack/p2p/host/resource-manager/limit_fields.h"

namespace p2p::resource_manager {
namespace {

constexpr int32_t kMaxCount = std::numeric_limits<int32_t>::max();
constexpr int64_t kMaxMemory = std::numeric_limits<int64_t>::max();

// A code for a concrete value: 0 blocks all, the largest value is unlimited.
template <typename V, typename T>
V CodeOf(T v) {
  // A concrete 0 cannot be stored as 0, since that code means "default" and would later pick up
  // another value. So 0 becomes -2, the type's maximum becomes -1, and 512 stays 512.
  if (v == 0) return V{-2};
  if (v == std::numeric_limits<T>::max()) return V{-1};
  return V{v};
}

}  // namespace

int32_t BaseLimit::GetConnLimit(network::Direction dir) const {
  return dir == network::Direction::DirInbound ? ConnsInbound : ConnsOutbound;
}

int32_t BaseLimit::GetStreamLimit(network::Direction dir) const {
  return dir == network::Direction::DirInbound ? StreamsInbound : StreamsOutbound;
}

void BaseLimit::Apply(const BaseLimit& other) {
  ForEachLimitFieldPair(*this, other, [](auto& mine, const auto& theirs) {
    if (mine == 0) mine = theirs;
  });
}

ResourceLimits BaseLimit::ToResourceLimits() const {
  ResourceLimits out;
  ForEachLimitFieldPair(out, *this, [](auto& code, const auto& value) {
    // The code's own type selects the 32-bit or the 64-bit form, which keeps Memory from being
    // narrowed.
    code = CodeOf<std::decay_t<decltype(code)>>(value);
  });
  return out;
}

int32_t LimitVal::Build(int32_t default_value) const {
  // The codes must be resolved before the plain value is returned. With a default of 64, code 0
  // gives 64, -2 gives 0, -1 gives the largest int32_t and 10 gives 10.
  if (*this == kDefaultLimit) return default_value;
  if (*this == kBlockAllLimit) return 0;
  if (*this == kUnlimited) return kMaxCount;
  return value;
}

int64_t LimitVal64::Build(int64_t default_value) const {
  if (*this == kDefaultLimit64) return default_value;
  if (*this == kBlockAllLimit64) return 0;
  if (*this == kUnlimited64) return kMaxMemory;
  return value;
}

bool ResourceLimits::IsDefault(const ResourceLimits* limits) {
  return limits == nullptr || *limits == ResourceLimits{};
}

std::optional<ResourceLimits> ResourceLimits::ToMaybeNilPtr() const {
  if (IsDefault()) return std::nullopt;
  return *this;
}

void ResourceLimits::Apply(const ResourceLimits& other) {
  ForEachLimitFieldPair(*this, other, [](auto& mine, const auto& theirs) {
    // Only "default" is 0, so a "blockAll" or "unlimited" already set here is kept.
    if (mine.value == 0) mine = theirs;
  });
}

BaseLimit ResourceLimits::Build(const ResourceLimits* limits, const Limit& defaults) {
  // An all-"default" record stands in for a null pointer, so every field below resolves to its
  // default.
  const ResourceLimits none;
  const ResourceLimits& l = limits == nullptr ? none : *limits;
  using network::Direction;
  // The arguments follow the constructor's positional order. Seven of them share the type int32_t,
  // so the compiler would not notice a swapped pair.
  return BaseLimit(l.Streams.Build(defaults.GetStreamTotalLimit()),
                   l.StreamsInbound.Build(defaults.GetStreamLimit(Direction::DirInbound)),
                   l.StreamsOutbound.Build(defaults.GetStreamLimit(Direction::DirOutbound)),
                   l.Conns.Build(defaults.GetConnTotalLimit()),
                   l.ConnsInbound.Build(defaults.GetConnLimit(Direction::DirInbound)),
                   l.ConnsOutbound.Build(defaults.GetConnLimit(Direction::DirOutbound)),
                   l.FD.Build(defaults.GetFDLimit()), l.Memory.Build(defaults.GetMemoryLimit()));
}

}  // namespace p2p::resource_manager
