/*
 * Holds the bounded traffic series and the table of providers, both shared between threads. A
 * recorder appends to a series while readers take copies of it, each under the series' lock; the
 * provider table has a lock of its own.
 */
#include "internal/network/traffic.h"

#include <map>
#include <mutex>

namespace zerla::network {

namespace {

struct ProviderTable {
  base::Mutex mu;
  std::map<std::string, TrafficProvider> providers;
};

ProviderTable& Providers() {
  // Never deleted, so the table stays valid for threads still running while the process exits.
  static ProviderTable* table = new ProviderTable();
  return *table;
}

}  // namespace

void Traffic::Append(std::string time, double tx, double rx) {
  std::lock_guard lock(mu_);
  time_.push_back(std::move(time));
  tx_.push_back(tx);
  rx_.push_back(rx);
  // The three lists shrink together, which keeps index i the same sample in each.
  while (time_.size() > kMaxTrafficSamples) {
    time_.pop_front();
    tx_.pop_front();
    rx_.pop_front();
  }
}

void Traffic::Clear() {
  std::lock_guard lock(mu_);
  time_.clear();
  tx_.clear();
  rx_.clear();
  status_ = false;
}

TrafficSamples Traffic::Snapshot() const {
  std::lock_guard lock(mu_);
  return TrafficSamples{.time = {time_.begin(), time_.end()},
                        .tx = {tx_.begin(), tx_.end()},
                        .rx = {rx_.begin(), rx_.end()},
                        .status = status_};
}

size_t Traffic::Size() const {
  std::lock_guard lock(mu_);
  return time_.size();
}

Traffic& WANTraffic() {
  static Traffic* series = new Traffic();
  return *series;
}

Traffic& DataPlaneTunTraffic() {
  static Traffic* series = new Traffic();
  return *series;
}

Traffic& ControlPlaneTunTraffic() {
  static Traffic* series = new Traffic();
  return *series;
}

void RegisterTrafficProvider(const std::string& name, TrafficProvider provider) {
  ProviderTable& table = Providers();
  std::lock_guard lock(table.mu);
  // Registering a name again replaces its earlier provider.
  table.providers[name] = std::move(provider);
}

TrafficProvider FindTrafficProvider(const std::string& name) {
  ProviderTable& table = Providers();
  std::lock_guard lock(table.mu);
  auto it = table.providers.find(name);
  // Returns a copy, so the caller runs the provider without holding the table's lock.
  return it == table.providers.end() ? TrafficProvider() : it->second;
}

}  // namespace zerla::network
