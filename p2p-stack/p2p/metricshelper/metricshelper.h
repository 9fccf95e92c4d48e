#pragma once

// What every tracer of the stack shares: a pool of label lists (so that a tracer operation
// allocates no list of its own), registration that accepts a repeat, and the label texts of a
// direction and of an address.
// Threading: all thread-safe; each borrowed list belongs to its borrower until it is returned.

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "p2p-stack/core/network/types.h"
#include "p2p-stack/multiaddr/multiaddr.h"
#include "p2p-stack/p2p/metricshelper/registry.h"

namespace p2p::metricshelper {

// An empty label list with room for at least 8 texts.
[[nodiscard]] std::unique_ptr<LabelValues> GetStringSlice();
// Gives a list back; one with room for fewer than 8 texts stops the process with "expected a
// string slice with capacity 8 or greater, got <capacity>".
void PutStringSlice(std::unique_ptr<LabelValues> slice);

// Borrows a list for one scope and gives it back at its end.
class PooledLabels {
 public:
  PooledLabels() : slice_(GetStringSlice()) {}
  ~PooledLabels() { PutStringSlice(std::move(slice_)); }
  PooledLabels(const PooledLabels&) = delete;
  PooledLabels& operator=(const PooledLabels&) = delete;

  // The list emptied and filled with `values`, in order.
  const LabelValues& Set(std::initializer_list<std::string_view> values);

 private:
  std::unique_ptr<LabelValues> slice_;
};

// Registers each collector in order; a repeat is accepted, any other refusal stops the process.
void RegisterCollectors(Registerer& reg,
                        std::initializer_list<std::shared_ptr<Collector>> collectors);

// "inbound", "outbound" or "unknown".
[[nodiscard]] const char* GetDirection(network::Direction dir);
// From the first component: "ip4" (ip4, dns4), "ip6" (ip6, dns6), else "unknown".
[[nodiscard]] const char* GetIPVersion(const multiaddr::Multiaddr& addr);
// The last transport component's name (p2p-circuit, webrtc, webrtc-direct, webtransport, quic,
// quic-v1, wss, ws, tcp), else "other".
[[nodiscard]] const char* GetTransport(const multiaddr::Multiaddr& addr);

}  // namespace p2p::metricshelper
