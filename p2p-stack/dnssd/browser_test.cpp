/*
 * Feeds announcements straight into a RecordCache, without a network, at times counted from a
 * fixed start so that expiry is exact. The records come from the Responder's own builder, which
 * means the cache is tested against what that side announces. The tests cover completeness,
 * change, goodbyes, expiry, filtering and the size limits.
 */
#include "p2p-stack/dnssd/browser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "p2p-stack/dnssd/responder.h"

namespace p2p::dnssd {
namespace {

using multiaddr::DnsMessage;
using multiaddr::DnsRecord;

const base::Time kStart = base::Time(std::chrono::hours(1));

ServiceInstance Instance(std::string name) {
  return ServiceInstance{.instance = name,
                         .service = "_p2p._udp",
                         .domain = "local",
                         .host = name,
                         .port = 4001,
                         .addresses = {{10, 0, 0, 1}},
                         .txt = {"dnsaddr=/ip4/10.0.0.1/tcp/1/p2p/x"}};
}

// With a `ttl` of 0 the same records become a goodbye for the instance.
DnsMessage Announcement(const ServiceInstance& instance, uint32_t ttl = 120) {
  DnsMessage m{.flags = multiaddr::kDnsFlagResponse};
  m.answers = Responder::Records(instance, ttl, ttl);
  return m;
}

TEST(RecordCacheTest, AnInstanceIsDeliveredOnceItIsCompleteAndAgainWhenItChanges) {
  RecordCache cache("_p2p._udp", "local");
  DnsMessage partial = Announcement(Instance("one"));
  // Leaves PTR, SRV and TXT, so the missing address alone holds the instance back.
  std::erase_if(partial.answers, [](const DnsRecord& r) { return r.type == multiaddr::kDnsTypeA; });
  cache.Add(partial, kStart);
  EXPECT_TRUE(cache.TakeNewInstances().empty());  // no address yet

  cache.Add(Announcement(Instance("one")), kStart);
  auto found = cache.TakeNewInstances();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].instance, "one");
  EXPECT_EQ(found[0].host, "one");
  EXPECT_EQ(found[0].port, 4001);
  EXPECT_EQ(found[0].txt, Instance("one").txt);
  cache.Add(Announcement(Instance("one")), kStart + std::chrono::seconds(1));
  EXPECT_TRUE(cache.TakeNewInstances().empty());  // a refresh is not news

  ServiceInstance moved = Instance("one");
  moved.txt = {"dnsaddr=/ip4/10.0.0.2/tcp/1/p2p/x"};
  // The new TXT replaces the old one although both are unexpired, because an instance keeps a
  // single TXT record.
  cache.Add(Announcement(moved), kStart + std::chrono::seconds(2));
  found = cache.TakeNewInstances();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].txt, moved.txt);
}

TEST(RecordCacheTest, GoodbyesAndExpiryRemoveAndAReturnIsNewAgain) {
  RecordCache cache("_p2p._udp", "local");
  cache.Add(Announcement(Instance("one")), kStart);
  ASSERT_EQ(cache.TakeNewInstances().size(), 1u);
  cache.Add(Announcement(Instance("one"), 0), kStart);
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_TRUE(cache.TakeNewInstances().empty());
  cache.Add(Announcement(Instance("one")), kStart);
  EXPECT_EQ(cache.TakeNewInstances().size(), 1u);

  cache.Expire(kStart + std::chrono::seconds(119));
  // One each of PTR, SRV, TXT and A, still held a second before their 120 s run out.
  EXPECT_EQ(cache.Size(), 4u);
  cache.Expire(kStart + std::chrono::seconds(120));
  EXPECT_EQ(cache.Size(), 0u);
}

TEST(RecordCacheTest, OtherServicesAndUnrelatedHostsAreNotKept) {
  RecordCache cache("_p2p._udp", "local");
  // The host's address is dropped too, since no SRV record that names the host was kept.
  ServiceInstance other = Instance("two");
  other.service = "_other._udp";
  cache.Add(Announcement(other), kStart);
  DnsMessage stray{.flags = multiaddr::kDnsFlagResponse};
  stray.answers.push_back(DnsRecord{
      .name = "printer.local", .type = multiaddr::kDnsTypeA, .ttl = 120, .data = {1, 2, 3, 4}});
  cache.Add(stray, kStart);
  EXPECT_EQ(cache.Size(), 0u);
}

TEST(RecordCacheTest, AFloodOfAnswersStaysWithinTheBound) {
  RecordCache cache("_p2p._udp", "local");
  // At four records each, 256 instances fill the 1024 places, so the later ones are refused.
  for (int i = 0; i < 2000; ++i)
    cache.Add(Announcement(Instance("flood" + std::to_string(i))), kStart);
  EXPECT_EQ(cache.Size(), RecordCache::kMaxRecords);
  EXPECT_GT(cache.Refused(), 0u);

  RecordCache addresses("_p2p._udp", "local");
  ServiceInstance many = Instance("many");
  many.addresses.clear();
  // All fifty arrive at the same instant, so they do not flush one another. The first eight are
  // kept and the other 42 refused.
  for (uint8_t i = 0; i < 50; ++i) many.addresses.push_back({10, 0, 1, i});
  addresses.Add(Announcement(many), kStart);
  auto found = addresses.TakeNewInstances();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].addresses.size(), RecordCache::kMaxAddressesPerHost);
}

}  // namespace
}  // namespace p2p::dnssd
