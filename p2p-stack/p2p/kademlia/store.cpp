#include "p2p-stack/p2p/kademlia/store.h"

namespace p2p::kademlia {
namespace {

void Release(std::map<peer::ID, size_t>& counts, const peer::ID& id) {
  auto it = counts.find(id);
  if (it != counts.end() && --it->second == 0) counts.erase(it);
}

}  // namespace

Store::Store(base::Clock& clock, StoreLimits limits) : clock_(clock), limits_(limits) {}

bool Store::Live(base::Time written) const { return clock_.Now() - written < kRecordTTL; }

bool Store::PutValue(const std::string& key, std::string value, const peer::ID& from) {
  std::lock_guard lock(mu_);
  auto it = records_.find(key);
  const bool own = it != records_.end() && it->second.writer == from;
  if (!own) {
    const bool room = (it != records_.end() || records_.size() < limits_.max_records) &&
                      records_by_peer_[from] < limits_.max_records_per_peer;
    if (!room) {
      if (records_by_peer_[from] == 0) records_by_peer_.erase(from);
      ++refusals_;
      return false;
    }
    if (it != records_.end()) Release(records_by_peer_, it->second.writer);
    ++records_by_peer_[from];
  }
  records_[key] = Record{std::move(value), from, clock_.Now()};
  return true;
}

std::optional<std::string> Store::GetValue(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(key);
  if (it == records_.end() || !Live(it->second.written)) return std::nullopt;
  return it->second.value;
}

bool Store::AddProvider(const std::string& key, const peer::ID& provider) {
  std::lock_guard lock(mu_);
  auto it = providers_.find(key);
  if (it != providers_.end()) {
    if (auto p = it->second.find(provider); p != it->second.end()) {
      p->second = clock_.Now();
      return true;
    }
  }
  const bool room = (it != providers_.end() || providers_.size() < limits_.max_provider_keys) &&
                    (it == providers_.end() || it->second.size() < limits_.max_providers_per_key) &&
                    provider_entries_by_peer_[provider] < limits_.max_provider_entries_per_peer;
  if (!room) {
    if (provider_entries_by_peer_[provider] == 0) provider_entries_by_peer_.erase(provider);
    ++refusals_;
    return false;
  }
  providers_[key][provider] = clock_.Now();
  ++provider_entries_by_peer_[provider];
  return true;
}

std::vector<peer::ID> Store::GetProviders(const std::string& key) const {
  std::lock_guard lock(mu_);
  std::vector<peer::ID> out;
  auto it = providers_.find(key);
  if (it == providers_.end()) return out;
  for (const auto& [id, written] : it->second) {
    if (Live(written)) out.push_back(id);
  }
  return out;
}

size_t Store::CollectExpired() {
  std::lock_guard lock(mu_);
  size_t dropped = 0;
  for (auto it = records_.begin(); it != records_.end();) {
    if (Live(it->second.written)) {
      ++it;
      continue;
    }
    Release(records_by_peer_, it->second.writer);
    it = records_.erase(it);
    ++dropped;
  }
  for (auto key = providers_.begin(); key != providers_.end();) {
    for (auto p = key->second.begin(); p != key->second.end();) {
      if (Live(p->second)) {
        ++p;
        continue;
      }
      Release(provider_entries_by_peer_, p->first);
      p = key->second.erase(p);
      ++dropped;
    }
    key = key->second.empty() ? providers_.erase(key) : std::next(key);
  }
  return dropped;
}

size_t Store::Size() const {
  std::lock_guard lock(mu_);
  size_t n = records_.size();
  for (const auto& [key, providers] : providers_) n += providers.size();
  return n;
}

uint64_t Store::Refusals() const {
  std::lock_guard lock(mu_);
  return refusals_;
}

}  // namespace p2p::kademlia
