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

void CounterVec::Add(const LabelValues& labels, double delta) {
  CheckLabels(labels);
  if (delta < 0) Fatal(fmt::format("metric {}: counter cannot decrease", FullName()));
  std::lock_guard lock(mu_);
  values_[labels] += delta;
}

double CounterVec::Value(const LabelValues& labels) const {
  CheckLabels(labels);
  std::lock_guard lock(mu_);
  auto it = values_.find(labels);
  return it == values_.end() ? 0 : it->second;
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
  if (!std::is_sorted(bounds_.begin(), bounds_.end())) {
    Fatal(fmt::format("metric {}: bucket bounds not ascending", FullName()));
  }
}

HistogramVec::Snapshot& HistogramVec::series(const LabelValues& labels) {
  Snapshot& s = values_[labels];
  if (s.BucketCounts.empty()) s.BucketCounts.assign(bounds_.size(), 0);
  return s;
}

void HistogramVec::Create(const LabelValues& labels) {
  CheckLabels(labels);
  std::lock_guard lock(mu_);
  (void)series(labels);
}

void HistogramVec::Observe(const LabelValues& labels, double value) {
  CheckLabels(labels);
  std::lock_guard lock(mu_);
  Snapshot& s = series(labels);
  ++s.Count;
  s.Sum += value;
  for (size_t i = 0; i < bounds_.size(); ++i) {
    if (value <= bounds_[i]) ++s.BucketCounts[i];
  }
}

HistogramVec::Snapshot HistogramVec::Get(const LabelValues& labels) const {
  CheckLabels(labels);
  std::lock_guard lock(mu_);
  auto it = values_.find(labels);
  if (it != values_.end()) return it->second;
  return Snapshot{.BucketCounts = std::vector<uint64_t>(bounds_.size(), 0)};
}

bool HistogramVec::Exists(const LabelValues& labels) const {
  CheckLabels(labels);
  std::lock_guard lock(mu_);
  return values_.contains(labels);
}

base::Result<void> Registerer::Register(std::shared_ptr<Collector> collector) {
  std::lock_guard lock(mu_);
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

base::Result<void> Registerer::RegisterHook(std::shared_ptr<CollectHook> hook) {
  std::lock_guard lock(mu_);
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
    hooks = hooks_;
  }
  for (const auto& hook : hooks) {
    for (auto& collector : hook->Collect()) out.push_back(std::move(collector));
  }
  return out;
}

Registerer& DefaultRegisterer() {
  static Registerer& registerer = *new Registerer();
  return registerer;
}

}  // namespace base::metrics
