/*
 * Finds service instances over multicast DNS. Browse sends a PTR query at growing intervals, feeds
 * each response to a RecordCache and pushes what the cache can assemble to a channel. In the
 * cache, Add passes records to Put, which filters, refreshes or stores them, and TakeNewInstances
 * joins PTR, SRV, TXT and address records and compares the outcome with its previous one. Each
 * round expires records before it takes instances, so none is built from a record that has run
 * out. The cache has no lock; Browse keeps it local.
 */
#include "p2p-stack/dnssd/browser.h"

#include <algorithm>

#include "base/clock.h"
#include "p2p-stack/dnssd/mdns_conn.h"

namespace p2p::dnssd {
namespace {

using multiaddr::DnsNameEqual;
using multiaddr::DnsRecord;

constexpr base::Duration kFirstQueryInterval = std::chrono::seconds(1);
constexpr base::Duration kMaxQueryInterval = std::chrono::seconds(60);

// Demands a non-empty part and a dot before the suffix: "one._p2p._udp.local" ends with
// "_p2p._udp.local", but neither that name itself nor "x_p2p._udp.local" does. The size test comes
// first and keeps the index in range.
bool EndsWithName(std::string_view name, std::string_view suffix) {
  return name.size() > suffix.size() + 1 && name[name.size() - suffix.size() - 1] == '.' &&
         DnsNameEqual(name.substr(name.size() - suffix.size()), suffix);
}

// TTL and the cache-flush bit are left out, so a repeated record with a new TTL counts as a
// refresh, not as different data.
bool SameData(const DnsRecord& a, const DnsRecord& b) {
  return DnsNameEqual(a.target, b.target) && a.srv.port == b.srv.port &&
         DnsNameEqual(a.srv.target, b.srv.target) && a.txt == b.txt && a.data == b.data;
}

bool IsAddress(uint16_t type) {
  return type == multiaddr::kDnsTypeA || type == multiaddr::kDnsTypeAAAA;
}

std::string Lower(std::string_view name) {
  std::string out(name);
  std::ranges::transform(out, out.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

}  // namespace

// service_name_ is declared before domain_, so it is built while `domain` still has its text. With
// the members swapped it would read a moved-from string.
RecordCache::RecordCache(std::string service, std::string domain)
    : service_name_(service + "." + domain), domain_(std::move(domain)) {}

bool RecordCache::Wanted(const DnsRecord& record) const {
  switch (record.type) {
    case multiaddr::kDnsTypePTR:
      return DnsNameEqual(record.name, service_name_) && EndsWithName(record.target, service_name_);
    case multiaddr::kDnsTypeSRV:
    case multiaddr::kDnsTypeTXT:
      // Accepted even before the PTR that names the instance, since the records may arrive in
      // either order.
      return EndsWithName(record.name, service_name_);
    case multiaddr::kDnsTypeA:
    case multiaddr::kDnsTypeAAAA:
      // Only the hosts that a known instance names.
      return std::ranges::any_of(records_, [&](const Entry& e) {
        return e.record.type == multiaddr::kDnsTypeSRV &&
               DnsNameEqual(e.record.srv.target, record.name);
      });
    default:
      return false;
  }
}

// Erasing superseded records comes before the capacity checks, so a replacement can use the room
// its predecessor leaves.
void RecordCache::Put(const DnsRecord& record, base::Time now) {
  auto same_set = [&](const Entry& e) {
    return e.record.type == record.type && DnsNameEqual(e.record.name, record.name);
  };
  if (record.ttl == 0) {  // a goodbye
    // Done before the Wanted test: Add handles an instance's SRV first, and once that is gone its
    // address would not be wanted and its goodbye would be ignored. Only the record with the same
    // data goes, so a host keeps its other addresses.
    std::erase_if(records_,
                  [&](const Entry& e) { return same_set(e) && SameData(e.record, record); });
    return;
  }
  if (!Wanted(record)) return;
  const base::Time expires = now + std::chrono::seconds(record.ttl);
  // An instance has one SRV and one TXT. A cache-flush record replaces the rest of its set,
  // except what came within the last second: one answer may span several packets
  // (RFC 6762, section 10.2).
  const bool singleton =
      record.type == multiaddr::kDnsTypeSRV || record.type == multiaddr::kDnsTypeTXT;
  // For example, a flushing address record removes a different address heard 2 s ago but keeps one
  // heard 0.5 s ago, while a new SRV or TXT replaces the old one at any age.
  if (singleton || record.cache_flush) {
    std::erase_if(records_, [&](const Entry& e) {
      return same_set(e) && !SameData(e.record, record) &&
             (singleton || e.received + std::chrono::seconds(1) < now);
    });
  }
  // A known record is refreshed in place, which works even when the cache is full and keeps the
  // order of a host's addresses.
  for (Entry& e : records_) {
    if (same_set(e) && SameData(e.record, record)) {
      e.expires = expires;
      e.received = now;
      return;
    }
  }
  const bool host_full =
      IsAddress(record.type) && std::ranges::count_if(records_, [&](const Entry& e) {
                                  return IsAddress(e.record.type) &&
                                         DnsNameEqual(e.record.name, record.name);
                                }) >= static_cast<std::ptrdiff_t>(kMaxAddressesPerHost);
  if (records_.size() >= kMaxRecords || host_full) {
    ++refused_;
    return;
  }
  records_.push_back(Entry{record, now, expires});
}

void RecordCache::Add(const multiaddr::DnsMessage& response, base::Time now) {
  // Instances first, so that the addresses of the hosts they name are wanted.
  for (bool addresses : {false, true}) {
    for (const auto* section : {&response.answers, &response.additionals}) {
      for (const DnsRecord& record : *section) {
        if (IsAddress(record.type) == addresses) Put(record, now);
      }
    }
  }
}

void RecordCache::Expire(base::Time now) {
  // The end is inclusive: a record with a TTL of 120 is gone at exactly 120 s.
  std::erase_if(records_, [&](const Entry& e) { return e.expires <= now; });
}

// `instance_name` must end with "." and service_name_, or the length subtraction below wraps
// around. PTR targets do, because Wanted checked them.
std::optional<ServiceInstance> RecordCache::Complete(const std::string& instance_name) const {
  const DnsRecord* srv = nullptr;
  const DnsRecord* txt = nullptr;
  for (const Entry& e : records_) {
    if (!DnsNameEqual(e.record.name, instance_name)) continue;
    if (e.record.type == multiaddr::kDnsTypeSRV) srv = &e.record;
    if (e.record.type == multiaddr::kDnsTypeTXT) txt = &e.record;
  }
  if (srv == nullptr || txt == nullptr) return std::nullopt;
  const std::string_view host = srv->srv.target;
  // The names are cut by length: "one._p2p._udp.local" has 19 characters and the service name 15,
  // so 19 - 15 - 1 = 3 leaves "one". A host outside the domain keeps its full name.
  ServiceInstance instance{
      .instance = instance_name.substr(0, instance_name.size() - service_name_.size() - 1),
      .service = service_name_.substr(0, service_name_.size() - domain_.size() - 1),
      .domain = domain_,
      .host = EndsWithName(host, domain_)
                  ? std::string(host.substr(0, host.size() - domain_.size() - 1))
                  : std::string(host),
      .port = srv->srv.port,
      .addresses = {},
      .txt = txt->txt,
  };
  for (const Entry& e : records_) {
    if (IsAddress(e.record.type) && DnsNameEqual(e.record.name, host)) {
      instance.addresses.push_back(e.record.data);
    }
  }
  if (instance.addresses.empty()) return std::nullopt;
  return instance;
}

std::vector<ServiceInstance> RecordCache::TakeNewInstances() {
  // Keyed by lower-case name, so PTR records that differ only in case give one instance.
  std::map<std::string, ServiceInstance> complete;
  for (const Entry& e : records_) {
    if (e.record.type != multiaddr::kDnsTypePTR) continue;
    if (auto instance = Complete(e.record.target))
      complete.emplace(Lower(e.record.target), *instance);
  }
  std::vector<ServiceInstance> fresh;
  for (const auto& [name, instance] : complete) {
    // Addresses are compared as lists, in the order the cache holds them.
    auto known = delivered_.find(name);
    if (known != delivered_.end() && known->second.txt == instance.txt &&
        known->second.port == instance.port && known->second.addresses == instance.addresses) {
      continue;
    }
    fresh.push_back(instance);
  }
  // Replaced, not merged: an instance that is incomplete now is forgotten here, which is what
  // makes its return count as new.
  delivered_ = std::move(complete);
  return fresh;
}

base::Result<void> Browse(const base::Context& ctx, const std::string& service,
                          const std::string& domain, base::Chan<ServiceInstance>& out) {
  auto conn = MdnsConn::Open(/*require_both=*/true);
  if (!conn) return std::unexpected(conn.error());
  // Wakes a waiting Receive when `ctx` ends; otherwise the loop would notice only at the next
  // query, up to 60 s later.
  base::AfterFuncHandle wake = base::AfterFunc(ctx, conn->Waker());
  multiaddr::DnsMessage query;
  query.questions.push_back(
      multiaddr::DnsQuestion{.name = service + "." + domain, .type = multiaddr::kDnsTypePTR});
  auto wire = multiaddr::EncodeDnsMessage(query);
  RecordCache cache(service, domain);
  base::Clock& clock = base::RealClock();
  base::Time next_query = clock.Now();
  base::Duration interval = kFirstQueryInterval;
  while (!ctx.IsDone()) {
    if (wire && clock.Now() >= next_query) {
      conn->Send(*wire);
      next_query = clock.Now() + interval;
      // Queries go out at about 0, 1, 3, 7, 15, 31, 63 and 123 s, as doubling 32 gives 64, which
      // is cut to 60.
      interval = std::min(interval * 2, kMaxQueryInterval);
    }
    for (const MdnsConn::Received& received : conn->Receive(next_query)) {
      auto message = multiaddr::ParseDnsMessage(received.message);
      // Queries from other hosts arrive on the same multicast group, so messages without the
      // response flag are skipped, like those that do not parse.
      if (!message || (message->flags & multiaddr::kDnsFlagResponse) == 0) continue;
      cache.Add(*message, clock.Now());
    }
    cache.Expire(clock.Now());
    for (ServiceInstance& instance : cache.TakeNewInstances()) {
      // When `ctx` ends during a push, this leaves only the inner loop, and the while condition
      // then ends the outer one.
      if (!out.Push(ctx, std::move(instance))) break;
    }
  }
  wake.Stop();
  out.Close();
  return {};
}

}  // namespace p2p::dnssd
