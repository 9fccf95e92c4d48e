/*
 * Keeps the series of each metric family in a map from label values to numbers, guarded by that
 * family's lock. For counters and histograms, With finds or makes a series under the lock and
 * returns a handle pointing into the map node; the handle then updates atomics without locking,
 * which holds because no series is ever erased. The registerer has its own lock and maps full
 * names to collectors, and Gather joins those with what the hooks produce. A wrong label count, a
 * negative counter step or unsorted bounds abort the process, while a registration conflict is
 * returned as an error.
 */
#include "base/metrics/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace base::metrics {
namespace {

[[noreturn]] void Fatal(const std::string& message) {
  std::fprintf(stderr, "metrics: %s\n", message.c_str());
  std::abort();
}

}  // namespace

Collector::Collector(Opts opts, std::vector<std::string> label_names)
    : full_name_(opts.Namespace.empty() ? opts.Name : opts.Namespace + "_" + opts.Name),
      help_(std::move(opts.Help)),
      label_names_(std::move(label_names)) {}

void Collector::CheckLabels(const LabelValues& values) const {
  if (values.size() != label_names_.size()) {
    Fatal(fmt::format("metric {}: {} label values for {} labels", full_name_, values.size(),
                      label_names_.size()));
  }
}

void Counter::Add(double delta) const {
  if (delta < 0) Fatal(fmt::format("metric {}: counter cannot decrease", owner_->FullName()));
  // Relaxed order is enough: the addition itself is atomic, and no other data is published through
  // the counter.
  value_->fetch_add(delta, std::memory_order_relaxed);
}

Counter CounterVec::With(const LabelValues& labels) {
  CheckLabels(labels);
  std::lock_guard lock(mu_);
  // A missing key gets a value-initialized atomic, which is 0, so adding 0 through the handle
  // still leaves a visible series.
  return Counter(this, &values_[labels]);
}

double CounterVec::Value(const LabelValues& labels) const {
  CheckLabels(labels);
  std::lock_guard lock(mu_);
  // Looks up with find rather than operator[], so reading an unknown label set does not create a
  // series.
  auto it = values_.find(labels);
  return it == values_.end() ? 0 : it->second.load(std::memory_order_relaxed);
}

std::vector<LabelValues> CounterVec::Series() const {
  std::lock_guard lock(mu_);
  std::vector<LabelValues> out;
  out.reserve(values_.size());
  for (const auto& [labels, value] : values_) out.push_back(labels);
  return out;
}

void GaugeVec::Set(const LabelValues& labels, double value) {
  CheckLabels(labels);
  std::lock_guard lock(mu_);
  values_[labels] = value;
}

void GaugeVec::Add(const LabelValues& labels, double delta) {
  CheckLabels(labels);
  std::lock_guard lock(mu_);
  // A missing series starts at 0, so a first Add of -1 leaves it at -1.
  values_[labels] += delta;
}

double GaugeVec::Value(const LabelValues& labels) const {
  CheckLabels(labels);
  std::lock_guard lock(mu_);
  auto it = values_.find(labels);
  return it == values_.end() ? 0 : it->second;
}

bool GaugeVec::Exists(const LabelValues& labels) const {
  CheckLabels(labels);
  std::lock_guard lock(mu_);
  return values_.contains(labels);
}

HistogramVec::HistogramVec(Opts opts, std::vector<std::string> label_names,
                           std::vector<double> bounds)
    : Collector(std::move(opts), std::move(label_names)), bounds_(std::move(bounds)) {
  // Observe searches the bounds by bisection, which needs them sorted. Equal neighbours pass this
  // check.
  if (!std::is_sorted(bounds_.begin(), bounds_.end())) {
    Fatal(fmt::format("metric {}: bucket bounds not ascending", FullName()));
  }
}

void Histogram::Observe(double value) const {
  // Count, sum and bucket are three separate atomic updates, so a Get running at the same time may
  // see some of them without the others.
  cells_->count.fetch_add(1, std::memory_order_relaxed);
  cells_->sum.fetch_add(value, std::memory_order_relaxed);
  // Finds the first bound not below the value, which makes upper bounds inclusive. With bounds {1,
  // 10}, 1 goes to bucket 0 and 5 to bucket 1, while 11 lies past the end and shows only in count
  // and sum.
  const auto bucket = std::lower_bound(bounds_->begin(), bounds_->end(), value);
  if (bucket != bounds_->end()) {
    cells_->buckets[bucket - bounds_->begin()].fetch_add(1, std::memory_order_relaxed);
  }
}

Histogram HistogramVec::With(const LabelValues& labels) {
  CheckLabels(labels);
  std::lock_guard lock(mu_);
  Histogram::Cells& cells = values_[labels];
  // Allocated, zeroed, only when the series is new; doing it again would discard the counts. The
  // bounds do not change after construction, so the size stays right.
  if (!cells.buckets) cells.buckets = std::make_unique<std::atomic<uint64_t>[]>(bounds_.size());
  return Histogram(&bounds_, &cells);
}

HistogramVec::Snapshot HistogramVec::Get(const LabelValues& labels) const {
  CheckLabels(labels);
  // Sized before the look-up, so an unknown label set yields one zero per bound rather than an
  // empty list.
  Snapshot out{.BucketCounts = std::vector<uint64_t>(bounds_.size(), 0)};
  std::lock_guard lock(mu_);
  auto it = values_.find(labels);
  if (it == values_.end()) return out;
  const Histogram::Cells& cells = it->second;
  out.Count = cells.count.load(std::memory_order_relaxed);
  out.Sum = cells.sum.load(std::memory_order_relaxed);
  // The running total turns separate buckets into cumulative ones: stored {2, 3} is returned as
  // {2, 5}.
  uint64_t below = 0;
  for (size_t i = 0; i < bounds_.size(); ++i) {
    below += cells.buckets[i].load(std::memory_order_relaxed);
    out.BucketCounts[i] = below;
  }
  return out;
}

bool HistogramVec::Exists(const LabelValues& labels) const {
  CheckLabels(labels);
  std::lock_guard lock(mu_);
  return values_.contains(labels);
}

base::Result<void> Registerer::Register(std::shared_ptr<Collector> collector) {
  std::lock_guard lock(mu_);
  // On a taken name try_emplace keeps the existing entry, and `collector` is passed as a copy, so
  // it can still be compared and named below.
  auto [it, inserted] = collectors_.try_emplace(collector->FullName(), collector);
  if (inserted) return {};
  if (it->second == collector) {
    return std::unexpected(
        base::Error(AlreadyRegisteredError{},
                    fmt::format("duplicate metrics collector registration attempted: {}",
                                collector->FullName())));
  }
  return std::unexpected(
      base::Error(fmt::format("a different collector is registered as {}", collector->FullName())));
}

std::shared_ptr<Collector> Registerer::Find(std::string_view full_name) const {
  std::lock_guard lock(mu_);
  auto it = collectors_.find(full_name);
  return it == collectors_.end() ? nullptr : it->second;
}

std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  std::vector<double> bounds;
  for (int i = 0; i < count; ++i) {
    bounds.push_back(start);
    start *= factor;
  }
  return bounds;
}

std::vector<double> DefaultBuckets() {
  return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

base::Result<void> Registerer::RegisterHook(std::shared_ptr<CollectHook> hook) {
  std::lock_guard lock(mu_);
  // Hooks have no name to clash on; the same object is recognised by its pointer.
  if (std::find(hooks_.begin(), hooks_.end(), hook) != hooks_.end()) {
    return std::unexpected(base::Error(AlreadyRegisteredError{},
                                       "duplicate metrics collector registration attempted"));
  }
  hooks_.push_back(std::move(hook));
  return {};
}

std::vector<std::shared_ptr<const Collector>> Registerer::Gather() {
  std::vector<std::shared_ptr<const Collector>> out;
  std::vector<std::shared_ptr<CollectHook>> hooks;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, collector] : collectors_) out.push_back(collector);
    // Copying the list lets Collect run after the lock is released, so a hook may itself use the
    // registry without deadlocking, and the copied pointers keep the hooks alive meanwhile.
    hooks = hooks_;
  }
  for (const auto& hook : hooks) {
    for (auto& collector : hook->Collect()) out.push_back(std::move(collector));
  }
  return out;
}

Registerer& DefaultRegisterer() {
  // Allocated once and never destroyed, so it remains usable from destructors of static objects at
  // exit.
  static Registerer& registerer = *new Registerer();
  return registerer;
}

}  // namespace base::metrics
