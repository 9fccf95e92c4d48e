#pragma once

// What every tracer of the stack shares: a pool of label lists (so that a tracer operation
// allocates no list of its own), registration that accepts a repeat, and the label texts of a
// direction and of an address.
// Threading: all thread-safe; each borrowed list belongs to its borrower until it is returned.

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "base/metrics/registry.h"
#include "p2p-stack/core/network/types.h"
#include "p2p-stack/multiaddr/multiaddr.h"

namespace p2p::metricshelper {

// A label list of the pool. `values` is what a metric is updated with; `kept` holds the texts of
// earlier fillings, whose storage a new filling takes over instead of allocating its own.
struct StringSlice {
  base::metrics::LabelValues values;
  base::metrics::LabelValues kept;

  // `values` emptied (its texts kept) and filled with `labels`, in order.
  const base::metrics::LabelValues& Set(std::initializer_list<std::string_view> labels);
};

// A slice whose `values` are empty, with room for at least 8 texts.
[[nodiscard]] std::unique_ptr<StringSlice> GetStringSlice();
// Gives a slice back; one whose `values` have room for fewer than 8 texts stops the process
// with "expected a string slice with capacity 8 or greater, got <capacity>".
void PutStringSlice(std::unique_ptr<StringSlice> slice);

// Borrows a slice for one scope and gives it back at its end.
class PooledLabels {
 public:
  PooledLabels() : slice_(GetStringSlice()) {}
  ~PooledLabels() { PutStringSlice(std::move(slice_)); }
  PooledLabels(const PooledLabels&) = delete;
  PooledLabels& operator=(const PooledLabels&) = delete;

  const base::metrics::LabelValues& Set(std::initializer_list<std::string_view> labels) {
    return slice_->Set(labels);
  }

 private:
  std::unique_ptr<StringSlice> slice_;
};

// Registers each collector in order; a repeat is accepted, any other refusal stops the process.
void RegisterCollectors(
    base::metrics::Registerer& reg,
    std::initializer_list<std::shared_ptr<base::metrics::Collector>> collectors);

// "inbound", "outbound" or "unknown".
[[nodiscard]] const char* GetDirection(network::Direction dir);
// From the first component: "ip4" (ip4, dns4), "ip6" (ip6, dns6), else "unknown".
[[nodiscard]] const char* GetIPVersion(const multiaddr::Multiaddr& addr);
// The last transport component's name (p2p-circuit, webrtc, webrtc-direct, webtransport, quic,
// quic-v1, wss, ws, tcp), else "other".
[[nodiscard]] const char* GetTransport(const multiaddr::Multiaddr& addr);

}  // namespace p2p::metricshelper
