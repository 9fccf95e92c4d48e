#pragma once

// A small in-process metrics registry: counters, gauges and histograms, each a family of
// values told apart by label values. Nothing is exported; components record into collectors
// and tests read them back.
// Threading: every member is thread-safe, handles too. A label-value list whose length differs from
// the collector's label names is a programming error and stops the program.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"

namespace base::metrics {

struct Opts {
  std::string Namespace;
  std::string Name;
  std::string Help;
};

using LabelValues = std::vector<std::string>;

class Collector {
 public:
  Collector(Opts opts, std::vector<std::string> label_names);
  virtual ~Collector() = default;
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // "<namespace>_<name>", or the name alone without a namespace.
  [[nodiscard]] const std::string& FullName() const { return full_name_; }
  [[nodiscard]] const std::string& Help() const { return help_; }
  [[nodiscard]] const std::vector<std::string>& LabelNames() const { return label_names_; }

 protected:
  void CheckLabels(const LabelValues& values) const;

 private:
  std::string full_name_;
  std::string help_;
  std::vector<std::string> label_names_;
};

// One series of a counter vector, updated without the vector's lock or a look-up. Valid while
// its vector lives; an empty handle is a programming error to use.
class Counter {
 public:
  Counter() = default;
  void Inc() const { Add(1); }
  // `delta` below zero is a programming error.
  void Add(double delta) const;

 private:
  friend class CounterVec;
  Counter(const Collector* owner, std::atomic<double>* value) : owner_(owner), value_(value) {}

  const Collector* owner_ = nullptr;
  std::atomic<double>* value_ = nullptr;
};

// A value per label set that only goes up.
class CounterVec final : public Collector {
 public:
  using Collector::Collector;
  // The series of `labels`, made (at 0) when missing.
  [[nodiscard]] Counter With(const LabelValues& labels);
  void Inc(const LabelValues& labels) { Add(labels, 1); }
  // `delta` below zero is a programming error.
  void Add(const LabelValues& labels, double delta) { With(labels).Add(delta); }
  // 0 for a label set never recorded.
  [[nodiscard]] double Value(const LabelValues& labels) const;
  // Every label set held, in label order: those created by adding 0 too.
  [[nodiscard]] std::vector<LabelValues> Series() const;

 private:
  mutable base::Mutex mu_;
  // Map nodes stay where they are, so a handle keeps its value's address.
  std::map<LabelValues, std::atomic<double>> values_;
};

// A value per label set that is set, raised or lowered.
class GaugeVec final : public Collector {
 public:
  using Collector::Collector;
  void Set(const LabelValues& labels, double value);
  void Add(const LabelValues& labels, double delta);
  void Inc(const LabelValues& labels) { Add(labels, 1); }
  void Dec(const LabelValues& labels) { Add(labels, -1); }
  [[nodiscard]] double Value(const LabelValues& labels) const;
  // Whether the series of `labels` exists (was ever set or changed).
  [[nodiscard]] bool Exists(const LabelValues& labels) const;

 private:
  mutable base::Mutex mu_;
  std::map<LabelValues, double> values_;
};

class HistogramVec;

// One series of a histogram vector, observed without the vector's lock or a look-up. Valid while
// its vector lives.
class Histogram {
 public:
  Histogram() = default;
  void Observe(double value) const;

 private:
  friend class HistogramVec;
  struct Cells {
    std::atomic<uint64_t> count{0};
    std::atomic<double> sum{0};
    // Not cumulative: buckets[i] counts observations in (bounds[i-1], bounds[i]].
    std::unique_ptr<std::atomic<uint64_t>[]> buckets;
  };
  Histogram(const std::vector<double>* bounds, Cells* cells) : bounds_(bounds), cells_(cells) {}

  const std::vector<double>* bounds_ = nullptr;
  Cells* cells_ = nullptr;
};

// Observations per label set, counted into buckets by upper bound.
class HistogramVec final : public Collector {
 public:
  struct Snapshot {
    uint64_t Count = 0;
    double Sum = 0;
    // Cumulative: BucketCounts[i] counts observations <= bounds[i].
    std::vector<uint64_t> BucketCounts;
  };
  // `bounds` ascending.
  HistogramVec(Opts opts, std::vector<std::string> label_names, std::vector<double> bounds);
  // The series of `labels`, made with no observation when missing.
  [[nodiscard]] Histogram With(const LabelValues& labels);
  void Observe(const LabelValues& labels, double value) { With(labels).Observe(value); }
  // Makes the series of `labels` with no observation, so that it shows from the start and its
  // first observation finds it made; an existing series stays as it is.
  void Create(const LabelValues& labels) { (void)With(labels); }
  [[nodiscard]] Snapshot Get(const LabelValues& labels) const;
  // Whether the series of `labels` exists (was created or observed).
  [[nodiscard]] bool Exists(const LabelValues& labels) const;
  [[nodiscard]] const std::vector<double>& Bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  mutable base::Mutex mu_;
  std::map<LabelValues, Histogram::Cells> values_;
};

// `count` bucket bounds: `start`, then each the previous times `factor`.
[[nodiscard]] std::vector<double> ExponentialBuckets(double start, double factor, int count);
// Bounds for durations of a network service in seconds: 0.005 to 10.
[[nodiscard]] std::vector<double> DefaultBuckets();

// The error of registering the same collector twice; other collectors with a taken name fail
// with a plain error.
struct AlreadyRegisteredError {};

// A source of values made only when the registry is read: Collect runs on the reading thread
// at every Gather and returns the collectors it emits this time.
class CollectHook {
 public:
  virtual ~CollectHook() = default;
  // Names and help texts of what Collect emits, in its order.
  [[nodiscard]] virtual std::vector<Opts> Describe() const = 0;
  [[nodiscard]] virtual std::vector<std::shared_ptr<const Collector>> Collect() = 0;
};

class Registerer {
 public:
  [[nodiscard]] base::Result<void> Register(std::shared_ptr<Collector> collector);
  // A second registration of the same hook fails with AlreadyRegisteredError.
  [[nodiscard]] base::Result<void> RegisterHook(std::shared_ptr<CollectHook> hook);
  // Reads the registry: the registered collectors by name, then what every hook emits, in the
  // order the hooks were registered. Hooks run without the registry's lock held.
  [[nodiscard]] std::vector<std::shared_ptr<const Collector>> Gather();
  // The collector registered under `full_name`, or nullptr.
  [[nodiscard]] std::shared_ptr<Collector> Find(std::string_view full_name) const;

 private:
  mutable base::Mutex mu_;
  std::map<std::string, std::shared_ptr<Collector>, std::less<>> collectors_;
  std::vector<std::shared_ptr<CollectHook>> hooks_;
};

// The process-wide registerer.
[[nodiscard]] Registerer& DefaultRegisterer();

}  // namespace base::metrics
