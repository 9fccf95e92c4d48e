/*
 * Checks two rules of the mDNS service: the shape of its random instance names, and that a node
 * with nothing but relay addresses gets an error from Start instead of being announced.
 */
#include <set>

#include <gtest/gtest.h>

#include "p2p-stack/p2p/discovery/mdns/mdns.h"
#include "p2p-stack/p2p/discovery/mdns/testing/fake_host.h"

namespace p2p::mdns {
namespace {

TEST(MdnsServiceTest, InstanceNamesHave32To63LettersOrDigits) {
  base::SeededRandom random(7);
  std::set<size_t> lengths;
  for (int i = 0; i < 5000; ++i) {
    const std::string name = mdnsService::RandomInstanceName(random);
    lengths.insert(name.size());
    ASSERT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  }
  // 32 distinct lengths between 32 and 63 leave no gap, since 63 - 32 + 1 = 32; the fixed seed
  // repeats the same draws on each run.
  EXPECT_EQ(*lengths.begin(), 32u);
  EXPECT_EQ(*lengths.rbegin(), 63u);
  EXPECT_EQ(lengths.size(), 32u);
}

TEST(MdnsServiceTest, RelayAddressesAloneCannotBeAnnounced) {
  auto host = testing::FakeHost::Make({"/p2p-circuit"});
  auto notifee = std::make_shared<testing::RecordingNotifee>();
  auto service = NewMdnsService(host, "", notifee);
  EXPECT_EQ(service->ServiceName(), "_p2p._udp");
  auto started = service->Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().Message(), "didn't find any IP addresses");
  EXPECT_TRUE(service->Close().has_value());
}

}  // namespace
}  // namespace p2p::mdns
