#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "p2p-stack/dnssd/service.h"
#include "p2p-stack/multiaddr/dns_message.h"

namespace p2p::dnssd {

// The records a browser has heard, with their expiry, and the instances they make up. Answers
// come from anyone on the link, so the cache is bounded: past its size new records are refused
// (and counted) until old ones expire.
class RecordCache {
 public:
  static constexpr size_t kMaxRecords = 1024;
  static constexpr size_t kMaxAddressesPerHost = 8;

  RecordCache(std::string service, std::string domain);

  // Takes the answers and additional records of one response received at `now`.
  void Add(const multiaddr::DnsMessage& response, base::Time now);
  // Drops what expired by `now`.
  void Expire(base::Time now);
  // The instances whose PTR, SRV, TXT and at least one address are known, and that were not
  // returned before in the same form. An instance that went and came back is new again.
  [[nodiscard]] std::vector<ServiceInstance> TakeNewInstances();
  [[nodiscard]] size_t Size() const { return records_.size(); }
  [[nodiscard]] size_t Refused() const { return refused_; }

 private:
  struct Entry {
    multiaddr::DnsRecord record;
    base::Time received;
    base::Time expires;
  };
  void Put(const multiaddr::DnsRecord& record, base::Time now);
  [[nodiscard]] bool Wanted(const multiaddr::DnsRecord& record) const;
  [[nodiscard]] std::optional<ServiceInstance> Complete(const std::string& instance_name) const;

  std::string service_name_;  // "_p2p._udp.local"
  std::string domain_;
  std::vector<Entry> records_;
  std::map<std::string, ServiceInstance> delivered_;  // by lower-case instance name
  size_t refused_ = 0;
};

// Browses for `service` in `domain` ("_p2p._udp", "local") until `ctx` ends: queries with
// growing intervals (1 s, doubling, at most 60 s, so records are refreshed before they expire)
// and delivers every new complete instance to `out`, waiting while `out` is full. Fails at once,
// browsing nothing, when multicast cannot be joined for one of the two families; once it ran it
// closes `out` when it stops.
[[nodiscard]] base::Result<void> Browse(const base::Context& ctx, const std::string& service,
                                        const std::string& domain,
                                        base::Chan<ServiceInstance>& out);

}  // namespace p2p::dnssd
