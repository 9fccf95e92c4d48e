#pragma once

// Label lists shared by all metrics tracers, so that reporting needs no list of its own.
// Threading: thread-safe; a taken list belongs to its taker until it is given back.

#include <memory>

#include "base/metrics/registry.h"

namespace quic::metrics {

// An empty list with room for at least 4 values.
[[nodiscard]] std::unique_ptr<base::metrics::LabelValues> TakeLabels();
// Gives a list back; one with room for fewer than 4 values stops the process with
// "unexpected slice cap: <room>".
void GiveLabels(std::unique_ptr<base::metrics::LabelValues> labels);

// A list taken for one scope and given back at its end.
class ScopedLabels {
 public:
  ScopedLabels() : labels_(TakeLabels()) {}
  ~ScopedLabels() { GiveLabels(std::move(labels_)); }
  ScopedLabels(const ScopedLabels&) = delete;
  ScopedLabels& operator=(const ScopedLabels&) = delete;

  // The list emptied and filled with `values`, in order.
  const base::metrics::LabelValues& Set(std::initializer_list<std::string_view> values);

 private:
  std::unique_ptr<base::metrics::LabelValues> labels_;
};

}  // namespace quic::metrics
