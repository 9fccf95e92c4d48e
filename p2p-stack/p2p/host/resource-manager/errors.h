#pragma once

// The two refusals of a charge, as error payloads that a caller finds with Error::As<T>(), and
// the key-value lists with which a refusal is logged. Both wrap the network layer's temporary
// "resource limit exceeded", so Error::Is(ErrResourceLimitExceeded) holds for every refusal.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "p2p-stack/core/network/types.h"
#include "p2p-stack/log/log.h"

namespace p2p::resource_manager {

struct ErrStreamOrConnLimitExceeded {
  // For a total limit, `current` is the sum of both directions.
  int64_t current = 0;
  int64_t attempted = 0;
  int64_t limit = 0;
  // "cannot reserve inbound stream: resource limit exceeded" and its kin.
  base::Error err;

  [[nodiscard]] const std::string& Error() const { return err.Message(); }
  [[nodiscard]] const base::Error& Unwrap() const { return err; }
  // The error value: this record as payload, wrapping `err`.
  [[nodiscard]] base::Error ToError() const;
};

struct ErrMemoryLimitExceeded {
  int64_t current = 0;
  int64_t attempted = 0;
  int64_t limit = 0;
  uint8_t priority = 0;
  base::Error err;

  [[nodiscard]] const std::string& Error() const { return err.Message(); }
  [[nodiscard]] const base::Error& Unwrap() const { return err; }
  [[nodiscard]] base::Error ToError() const;
};

// "cannot reserve <what>: resource limit exceeded" as a stream or connection refusal.
[[nodiscard]] base::Error StreamOrConnRefusal(std::string_view what, int64_t current,
                                              int64_t attempted, int64_t limit);

// "scope", the name, "edge" and the edge's name when one is given, the kind's own entries, the
// figures of a limit refusal, then "stat" and "error".
[[nodiscard]] std::vector<log::Field> logValuesStreamLimit(const std::string& scope,
                                                           const std::string& edge,
                                                           network::Direction dir,
                                                           const network::ScopeStat& stat,
                                                           const base::Error& err);
[[nodiscard]] std::vector<log::Field> logValuesConnLimit(const std::string& scope,
                                                         const std::string& edge,
                                                         network::Direction dir, bool usefd,
                                                         const network::ScopeStat& stat,
                                                         const base::Error& err);
[[nodiscard]] std::vector<log::Field> logValuesMemoryLimit(const std::string& scope,
                                                           const std::string& edge,
                                                           const network::ScopeStat& stat,
                                                           const base::Error& err);

// "{NumStreamsInbound:1 NumStreamsOutbound:0 ...}".
[[nodiscard]] std::string StatText(const network::ScopeStat& stat);

}  // namespace p2p::resource_manager
