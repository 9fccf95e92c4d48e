#include "p2p-stack/p2p/host/resource-manager/limit.h"

namespace p2p::resource_manager {
namespace {

constexpr int32_t kMaxCount = std::numeric_limits<int32_t>::max();
constexpr int64_t kMaxMemory = std::numeric_limits<int64_t>::max();

template <typename T>
void TakeIfZero(T& field, T other) {
  if (field == 0) field = other;
}

LimitVal CountCode(int32_t v) {
  if (v == 0) return kBlockAllLimit;
  if (v == kMaxCount) return kUnlimited;
  return {v};
}

template <typename V>
void TakeIfDefault(V& field, V other) {
  if (field.value == 0) field = other;
}

}  // namespace

int32_t BaseLimit::GetConnLimit(network::Direction dir) const {
  return dir == network::Direction::DirInbound ? ConnsInbound : ConnsOutbound;
}

int32_t BaseLimit::GetStreamLimit(network::Direction dir) const {
  return dir == network::Direction::DirInbound ? StreamsInbound : StreamsOutbound;
}

void BaseLimit::Apply(const BaseLimit& other) {
  TakeIfZero(Streams, other.Streams);
  TakeIfZero(StreamsInbound, other.StreamsInbound);
  TakeIfZero(StreamsOutbound, other.StreamsOutbound);
  TakeIfZero(Conns, other.Conns);
  TakeIfZero(ConnsInbound, other.ConnsInbound);
  TakeIfZero(ConnsOutbound, other.ConnsOutbound);
  TakeIfZero(FD, other.FD);
  TakeIfZero(Memory, other.Memory);
}

ResourceLimits BaseLimit::ToResourceLimits() const {
  LimitVal64 memory{Memory};
  if (Memory == 0) memory = kBlockAllLimit64;
  if (Memory == kMaxMemory) memory = kUnlimited64;
  return ResourceLimits{
      .Streams = CountCode(Streams),
      .StreamsInbound = CountCode(StreamsInbound),
      .StreamsOutbound = CountCode(StreamsOutbound),
      .Conns = CountCode(Conns),
      .ConnsInbound = CountCode(ConnsInbound),
      .ConnsOutbound = CountCode(ConnsOutbound),
      .FD = CountCode(FD),
      .Memory = memory,
  };
}

int32_t LimitVal::Build(int32_t default_value) const {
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
  TakeIfDefault(Streams, other.Streams);
  TakeIfDefault(StreamsInbound, other.StreamsInbound);
  TakeIfDefault(StreamsOutbound, other.StreamsOutbound);
  TakeIfDefault(Conns, other.Conns);
  TakeIfDefault(ConnsInbound, other.ConnsInbound);
  TakeIfDefault(ConnsOutbound, other.ConnsOutbound);
  TakeIfDefault(FD, other.FD);
  TakeIfDefault(Memory, other.Memory);
}

BaseLimit ResourceLimits::Build(const ResourceLimits* limits, const Limit& defaults) {
  const ResourceLimits none;
  const ResourceLimits& l = limits == nullptr ? none : *limits;
  using network::Direction;
  return BaseLimit(l.Streams.Build(defaults.GetStreamTotalLimit()),
                   l.StreamsInbound.Build(defaults.GetStreamLimit(Direction::DirInbound)),
                   l.StreamsOutbound.Build(defaults.GetStreamLimit(Direction::DirOutbound)),
                   l.Conns.Build(defaults.GetConnTotalLimit()),
                   l.ConnsInbound.Build(defaults.GetConnLimit(Direction::DirInbound)),
                   l.ConnsOutbound.Build(defaults.GetConnLimit(Direction::DirOutbound)),
                   l.FD.Build(defaults.GetFDLimit()), l.Memory.Build(defaults.GetMemoryLimit()));
}

}  // namespace p2p::resource_manager
