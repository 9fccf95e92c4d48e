#pragma once

// ConcurrentMap<K, V>: a map that many tasks read and change, each call under the map's own
// lock. Values are copied out, so a reader never holds the lock while it works.
// Threading: every member is thread-safe. Range's fn runs under the read lock: it must not
// change the map.

#include <map>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "base/sync.h"

namespace zerla::forwarding {

template <typename K, typename V>
class ConcurrentMap {
 public:
  [[nodiscard]] std::optional<V> Load(const K& key) const {
    std::shared_lock lock(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }
  // fn(value) under the read lock, without a copy: false when the key is absent.
  template <typename F>
  bool With(const K& key, F fn) const {
    std::shared_lock lock(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return false;
    fn(it->second);
    return true;
  }
  // fn(value) under the write lock, changing the value in place: false when the key is absent.
  // Writers that own different fields of one value keep each other's changes this way.
  template <typename F>
  bool Update(const K& key, F fn) {
    std::unique_lock lock(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return false;
    fn(it->second);
    return true;
  }
  void Store(const K& key, V value) {
    std::unique_lock lock(mu_);
    m_.insert_or_assign(key, std::move(value));
  }
  void Delete(const K& key) {
    std::unique_lock lock(mu_);
    m_.erase(key);
  }
  // fn(key, value) for each entry in key order until fn returns false.
  template <typename F>
  void Range(F fn) const {
    std::shared_lock lock(mu_);
    for (const auto& [key, value] : m_) {
      if (!fn(key, value)) return;
    }
  }

 private:
  mutable base::RWMutex mu_;
  std::map<K, V, std::less<>> m_;
};

}  // namespace zerla::forwarding
