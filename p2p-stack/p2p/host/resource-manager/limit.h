#pragma once

// The limits of one scope: the `Limit` every scope is checked against, its concrete form
// `BaseLimit`, the per-GiB growth `BaseLimitIncrease`, and the partial form `ResourceLimits`
// whose fields are codes ("default", "unlimited", "blockAll") or values, with their JSON.
// Immutable values once built; freely shared between threads.

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "p2p-stack/core/network/types.h"

namespace p2p::resource_manager {

inline constexpr int64_t kMiB = int64_t{1} << 20;
inline constexpr int64_t kGiB = int64_t{1} << 30;

class Limit {
 public:
  virtual ~Limit() = default;
  [[nodiscard]] virtual int32_t GetConnLimit(network::Direction dir) const = 0;
  [[nodiscard]] virtual int32_t GetConnTotalLimit() const = 0;
  [[nodiscard]] virtual int32_t GetFDLimit() const = 0;
  [[nodiscard]] virtual int64_t GetMemoryLimit() const = 0;
  [[nodiscard]] virtual int32_t GetStreamLimit(network::Direction dir) const = 0;
  [[nodiscard]] virtual int32_t GetStreamTotalLimit() const = 0;
};

struct ResourceLimits;

// A zero field refuses every charge of its resource; the largest value of the type is what
// "unlimited" builds to.
struct BaseLimit final : Limit {
  constexpr BaseLimit() = default;
  constexpr BaseLimit(int32_t streams, int32_t streams_in, int32_t streams_out, int32_t conns,
                      int32_t conns_in, int32_t conns_out, int32_t fd, int64_t memory)
      : Streams(streams),
        StreamsInbound(streams_in),
        StreamsOutbound(streams_out),
        Conns(conns),
        ConnsInbound(conns_in),
        ConnsOutbound(conns_out),
        FD(fd),
        Memory(memory) {}

  int32_t Streams = 0;
  int32_t StreamsInbound = 0;
  int32_t StreamsOutbound = 0;
  int32_t Conns = 0;
  int32_t ConnsInbound = 0;
  int32_t ConnsOutbound = 0;
  int32_t FD = 0;
  int64_t Memory = 0;

  // Inbound reads the inbound field; Outbound and Unknown the outbound one.
  int32_t GetConnLimit(network::Direction dir) const override;
  int32_t GetConnTotalLimit() const override { return Conns; }
  int32_t GetFDLimit() const override { return FD; }
  int64_t GetMemoryLimit() const override { return Memory; }
  int32_t GetStreamLimit(network::Direction dir) const override;
  int32_t GetStreamTotalLimit() const override { return Streams; }

  // Every zero field takes `other`'s value.
  void Apply(const BaseLimit& other);
  [[nodiscard]] ResourceLimits ToResourceLimits() const;

  friend bool operator==(const BaseLimit& a, const BaseLimit& b) {
    return a.Streams == b.Streams && a.StreamsInbound == b.StreamsInbound &&
           a.StreamsOutbound == b.StreamsOutbound && a.Conns == b.Conns &&
           a.ConnsInbound == b.ConnsInbound && a.ConnsOutbound == b.ConnsOutbound && a.FD == b.FD &&
           a.Memory == b.Memory;
  }
};

// What a row gains per GiB of scaled memory; `FDFraction` is its share of the descriptors.
struct BaseLimitIncrease {
  int32_t Streams = 0;
  int32_t StreamsInbound = 0;
  int32_t StreamsOutbound = 0;
  int32_t Conns = 0;
  int32_t ConnsInbound = 0;
  int32_t ConnsOutbound = 0;
  int64_t Memory = 0;
  double FDFraction = 0;

  friend bool operator==(const BaseLimitIncrease&, const BaseLimitIncrease&) = default;
};

// A limit code of a partial record: 0 "default", -1 "unlimited", -2 "blockAll", else the value.
struct LimitVal {
  int32_t value = 0;
  [[nodiscard]] int32_t Build(int32_t default_value) const;
  friend bool operator==(const LimitVal&, const LimitVal&) = default;
};
struct LimitVal64 {
  int64_t value = 0;
  [[nodiscard]] int64_t Build(int64_t default_value) const;
  friend bool operator==(const LimitVal64&, const LimitVal64&) = default;
};
inline constexpr LimitVal kDefaultLimit{0};
inline constexpr LimitVal kUnlimited{-1};
inline constexpr LimitVal kBlockAllLimit{-2};
inline constexpr LimitVal64 kDefaultLimit64{0};
inline constexpr LimitVal64 kUnlimited64{-1};
inline constexpr LimitVal64 kBlockAllLimit64{-2};

// The JSON reading of a limit code from its raw text. An explicit 0 reads as "blockAll".
[[nodiscard]] base::Result<LimitVal> ParseLimitVal(std::string_view json);
[[nodiscard]] base::Result<LimitVal64> ParseLimitVal64(std::string_view json);

struct ResourceLimits {
  LimitVal Streams = kDefaultLimit;
  LimitVal StreamsInbound = kDefaultLimit;
  LimitVal StreamsOutbound = kDefaultLimit;
  LimitVal Conns = kDefaultLimit;
  LimitVal ConnsInbound = kDefaultLimit;
  LimitVal ConnsOutbound = kDefaultLimit;
  LimitVal FD = kDefaultLimit;
  LimitVal64 Memory = kDefaultLimit64;

  // True for an absent record or one whose every field is "default".
  [[nodiscard]] static bool IsDefault(const ResourceLimits* limits);
  [[nodiscard]] bool IsDefault() const { return IsDefault(this); }
  // The record, or none when it is all "default".
  [[nodiscard]] std::optional<ResourceLimits> ToMaybeNilPtr() const;
  // Every "default" field takes `other`'s code.
  void Apply(const ResourceLimits& other);
  // Each field built against the matching value of `defaults`; an absent record gives them all.
  [[nodiscard]] static BaseLimit Build(const ResourceLimits* limits, const Limit& defaults);
  [[nodiscard]] BaseLimit Build(const Limit& defaults) const { return Build(this, defaults); }

  friend bool operator==(const ResourceLimits&, const ResourceLimits&) = default;
};

// JSON, written in field order: field names as keys, zero (resp. "default") fields left out.
void to_json(nlohmann::ordered_json& j, const BaseLimit& limit);
void to_json(nlohmann::ordered_json& j, const BaseLimitIncrease& increase);
void to_json(nlohmann::ordered_json& j, const LimitVal& v);
void to_json(nlohmann::ordered_json& j, const LimitVal64& v);
void to_json(nlohmann::ordered_json& j, const ResourceLimits& limits);
// A JSON object of codes; a bad field fails with the field's error, an absent one is "default".
[[nodiscard]] base::Result<ResourceLimits> ParseResourceLimits(std::string_view json);

}  // namespace p2p::resource_manager
