/*
 * Runs sequences of reservation requests against the admission check and compares the lists it
 * ends up with. Each scenario is data: steps naming a peer, an address and an expected error, then
 * the expected peers and map keys. The main test replays the steps on a manual clock, so expiry is
 * exact, and finishes with `ExpectInvariant`, which ties the three lists together. Two further
 * tests cover the default lookup and `cleanupPeer`, which is called directly.
 */
#include "p2p-stack/p2p/protocol/circuitv2/relay/constraints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/testing/assert_ok.h"
#include "p2p-stack/p2p/protocol/circuitv2/relay/testing/ipv6_bytes.h"

namespace p2p::relay {
namespace {

using testing::V6;

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;

constexpr uint32_t kSystem = 64500;
// Differs from `kSystem` so that a mapped IPv4 address wrongly counted per system would show up as
// a key of its own.
constexpr uint32_t kMappedSystem = 64501;

// The ID is made straight from text such as "peer-3", so equal numbers give equal IDs and
// scenarios can name peers by number without generating keys.
peer::ID Peer(int n) {
  const std::string bytes = "peer-" + std::to_string(n);
  return peer::ID::FromBytes(
      base::ByteSpan(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// One Reserve call: who, from where, for how long, after how much time has passed.
struct Step {
  int peer;
  std::string addr;
  // Empty: admitted.
  std::string want_error;
  // Counted from the clock's time after `advance_first` has been applied, not from the start of
  // the scenario.
  base::Duration ttl = 1h;
  base::Duration advance_first{};
};

// `count` steps of peers first, first + 1, ..., each from the address `addr(i)` gives.
std::vector<Step> Peers(int first, int count, const std::function<std::string(int)>& addr) {
  std::vector<Step> steps;
  for (int i = 0; i < count; ++i)
    steps.push_back({.peer = first + i, .addr = addr(i), .want_error = ""});
  return steps;
}

// `steps` is taken by value, so a shared prefix such as `at_ip_cap` can be extended by several
// scenarios without changing it.
std::vector<Step> Then(std::vector<Step> steps, const std::vector<Step>& more) {
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

std::string FromIP4(const std::string& ip) { return "/ip4/" + ip + "/tcp/4001"; }
std::string FromIP6(const std::string& ip) { return "/ip6/" + ip + "/udp/4001/quic-v1"; }

struct Scenario {
  const char* name;
  std::vector<Step> steps;
  // The peers in `total` afterwards, in order.
  std::vector<int> total;
  // Both key lists must be in ascending order, because they are compared position by position with
  // the iteration order of a map.
  std::vector<std::string> ip_keys;
  std::vector<uint32_t> asn_keys;
  // Adjusts the default limits before the first step; the default does nothing.
  std::function<void(Resources&)> tune = [](Resources&) {};
};

// Every entry of ips and asns stands in total with its expiry, no list is empty, and no peer
// appears twice in one list.
void ExpectInvariant(const constraints& c) {
  // Both fields are compared: a renewal that left an old entry in one of the maps would match by
  // peer but not necessarily by expiry.
  const auto in_total = [&](const peerWithExpiry& e) {
    return std::ranges::any_of(c.total(), [&](const peerWithExpiry& t) {
      return t.Peer == e.Peer && t.Expiry == e.Expiry;
    });
  };
  const auto once_each = [](const std::vector<peerWithExpiry>& list) {
    std::vector<peer::ID> ids;
    for (const auto& e : list) ids.push_back(e.Peer);
    // Sorting brings equal IDs together, which `adjacent_find` needs to detect a duplicate.
    std::ranges::sort(ids);
    return std::ranges::adjacent_find(ids) == ids.end();
  };
  EXPECT_TRUE(once_each(c.total()));
  for (const auto& [key, list] : c.ips()) {
    EXPECT_FALSE(list.empty()) << key;
    EXPECT_TRUE(once_each(list)) << key;
    EXPECT_TRUE(std::ranges::all_of(list, in_total)) << key;
  }
  for (const auto& [asn, list] : c.asns()) {
    EXPECT_FALSE(list.empty()) << asn;
    EXPECT_TRUE(once_each(list)) << asn;
    EXPECT_TRUE(std::ranges::all_of(list, in_total)) << asn;
  }
}

TEST(RelayConstraintsTest, AdmissionTable) {
  const auto system_table = ASNTable::New({
      {.Prefix = V6("2001:db8:1::"), .Bits = 48, .ASN = kSystem},
      // A table that names the mapped range must still not make IPv4 count per system.
      {.Prefix = V6("::ffff:0.0.0.0"), .Bits = 96, .ASN = kMappedSystem},
  });
  ASSERT_OK(system_table);

  // Eight peers on one address fill its default cap, so the next new peer from there is refused.
  const auto at_ip_cap = Peers(0, 8, [](int) { return FromIP4("198.51.100.7"); });
  // Every peer has its own address, so only the total cap can be reached. With i below 128 the
  // third number stays 0 and the last runs from 1 to 128.
  const auto at_total_cap = Peers(0, 128, [](int i) {
    return FromIP4("10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1));
  });
  // The addresses all lie inside the /48 of `kSystem` but are distinct, so the system cap fills
  // while each address holds a single peer.
  const auto at_system_cap =
      Peers(0, 32, [](int i) { return FromIP6("2001:db8:1::" + std::to_string(i + 1)); });
  std::vector<std::string> system_keys;
  for (int i = 0; i < 32; ++i) system_keys.push_back("2001:db8:1::" + std::to_string(i + 1));
  // The keys are strings, so they sort as text: "2001:db8:1::10" comes before "2001:db8:1::2".
  std::ranges::sort(system_keys);
  std::vector<std::string> unknown_keys;
  // Forty addresses outside the table's /48, more than the 32 one system may hold, so admitting
  // them all shows that unknown systems share no common count.
  for (int i = 0; i < 40; ++i) unknown_keys.push_back("2001:db8:2::" + std::to_string(i + 1));
  std::ranges::sort(unknown_keys);
  std::vector<int> first_128(128);
  std::ranges::generate(first_128, [n = 0]() mutable { return n++; });
  std::vector<int> first_8(first_128.begin(), first_128.begin() + 8);
  std::vector<std::string> total_cap_keys;
  for (const Step& s : at_total_cap)
    total_cap_keys.push_back(s.addr.substr(5, s.addr.find("/tcp") - 5));
  std::ranges::sort(total_cap_keys);

  // A renewed entry goes to the back of `total`: when peer 3 renews among 0 to 7 the order becomes
  // 0, 1, 2, 4, 5, 6, 7, 3, while peer 127 is already last and stays there. In the unknown-system
  // case peer 0 and peers 40 to 46 make eight on one address, so peer 47 is refused. In the expiry
  // case peer 0 ends exactly at 10s and survives the third step, then goes 1ns later.
  const Scenario scenarios[] = {
      {.name = "a renewal at the per-IP cap goes through, its own entry dropped first",
       .steps = Then(at_ip_cap, {{.peer = 3, .addr = FromIP4("198.51.100.7"), .want_error = ""},
                                 {.peer = 8,
                                  .addr = FromIP4("198.51.100.7"),
                                  .want_error = "too many peers for IP address"}}),
       .total = {0, 1, 2, 4, 5, 6, 7, 3},
       .ip_keys = {"198.51.100.7"},
       .asn_keys = {}},
      {.name = "at the total cap a new peer is refused and a holder renews",
       .steps = Then(
           at_total_cap,
           {{.peer = 500, .addr = FromIP4("203.0.113.1"), .want_error = "too many reservations"},
            {.peer = 127, .addr = at_total_cap[127].addr, .want_error = ""}}),
       .total = first_128,
       .ip_keys = total_cap_keys,
       .asn_keys = {}},
      {.name = "a mapped IPv4 address counts against the IPv4 key",
       .steps = Then(at_ip_cap, {{.peer = 8,
                                  .addr = FromIP6("::ffff:198.51.100.7"),
                                  .want_error = "too many peers for IP address"}}),
       .total = first_8,
       .ip_keys = {"198.51.100.7"},
       .asn_keys = {}},
      {.name = "IPv4 is never refused for its system",
       .steps = Peers(0, 3,
                      [](int i) {
                        // The mapped spelling falls in the table's `kMappedSystem` range, so it
                        // would get a system key if its address were not first reduced to 4 bytes.
                        return i == 2 ? FromIP6("::ffff:192.0.2.9")
                                      : FromIP4("192.0.2." + std::to_string(i + 1));
                      }),
       .total = {0, 1, 2},
       .ip_keys = {"192.0.2.1", "192.0.2.2", "192.0.2.9"},
       .asn_keys = {},
       .tune = [](Resources& rc) { rc.MaxReservationsPerASN = 1; }},
      {.name = "a 33rd peer of one system is refused",
       .steps = Then(at_system_cap, {{.peer = 32,
                                      .addr = FromIP6("2001:db8:1:ffff::1"),
                                      .want_error = "too many peers for ASN"}}),
       .total = std::vector<int>(first_128.begin(), first_128.begin() + 32),
       .ip_keys = system_keys,
       .asn_keys = {kSystem}},
      {.name = "addresses of unknown system count per address only",
       .steps =
           Then(Peers(0, 40, [](int i) { return FromIP6("2001:db8:2::" + std::to_string(i + 1)); }),
                Then(Peers(40, 7, [](int) { return FromIP6("2001:db8:2::1"); }),
                     {{.peer = 47,
                       .addr = FromIP6("2001:db8:2::1"),
                       .want_error = "too many peers for IP address"}})),
       .total = std::vector<int>(first_128.begin(), first_128.begin() + 47),
       .ip_keys = unknown_keys,
       .asn_keys = {}},
      {.name = "no IP at the start of the address",
       .steps = {{.peer = 0,
                  .addr = "/dns4/relay.example/tcp/4001",
                  .want_error = "no IP address associated with peer"},
                 {.peer = 1, .addr = "", .want_error = "no IP address associated with peer"},
                 {.peer = 3, .addr = "/ip6zone/eth0/ip6/fe80::1/tcp/4001", .want_error = ""}},
       .total = {3},
       .ip_keys = {"fe80::1"},
       .asn_keys = {}},
      {.name = "a refused request has still dropped the peer's earlier entries",
       .steps = {{.peer = 0, .addr = FromIP6("2001:db8:1::5"), .want_error = ""},
                 {.peer = 0,
                  .addr = "/dns4/relay.example/tcp/4001",
                  .want_error = "no IP address associated with peer"}},
       .total = {},
       .ip_keys = {},
       .asn_keys = {}},
      {.name = "a renewal leaves one entry in each list",
       .steps = {{.peer = 0, .addr = FromIP6("2001:db8:1::5"), .want_error = ""},
                 {.peer = 0, .addr = FromIP6("2001:db8:1::5"), .want_error = ""}},
       .total = {0},
       .ip_keys = {"2001:db8:1::5"},
       .asn_keys = {kSystem}},
      {.name = "a renewal from elsewhere moves the one entry, emptied keys go",
       .steps = {{.peer = 0, .addr = FromIP6("2001:db8:1::5"), .want_error = ""},
                 {.peer = 0, .addr = FromIP4("192.0.2.1"), .want_error = ""}},
       .total = {0},
       .ip_keys = {"192.0.2.1"},
       .asn_keys = {}},
      {.name = "expired entries go at the next request, one expiring now stays",
       .steps = {{.peer = 0, .addr = FromIP4("192.0.2.1"), .want_error = "", .ttl = 10s},
                 {.peer = 1, .addr = FromIP4("192.0.2.2"), .want_error = "", .ttl = 20s},
                 {.peer = 2, .addr = FromIP4("192.0.2.3"), .want_error = "", .advance_first = 10s},
                 {.peer = 3, .addr = FromIP4("192.0.2.4"), .want_error = "", .advance_first = 1ns}},
       .total = {1, 2, 3},
       .ip_keys = {"192.0.2.2", "192.0.2.3", "192.0.2.4"},
       .asn_keys = {}},
  };

  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    base::ManualClock clock;
    // `rc` is declared before `c` and tuned first, since `c` keeps a reference to it and must not
    // outlive it.
    Resources rc = DefaultResources();
    s.tune(rc);
    constraints c(rc, clock, *system_table);
    for (size_t i = 0; i < s.steps.size(); ++i) {
      const Step& step = s.steps[i];
      SCOPED_TRACE(::testing::Message()
                   << "step " << i << " peer " << step.peer << " " << step.addr);
      // Time moves before the request, so the purge inside `Reserve` and the new expiry both see
      // the advanced clock.
      clock.Advance(step.advance_first);
      // An empty `addr` skips the parser and passes a default-constructed address, which covers a
      // connection without any address.
      multiaddr::Multiaddr addr;
      if (!step.addr.empty()) {
        auto parsed = multiaddr::Multiaddr::Parse(step.addr);
        ASSERT_OK(parsed);
        addr = *parsed;
      }
      const auto got = c.Reserve(Peer(step.peer), addr, clock.WallNow() + step.ttl);
      if (step.want_error.empty()) {
        EXPECT_TRUE(got.has_value()) << got.error().Message();
      } else {
        // Fatal on purpose: the next line reads `error()`, which requires that the result holds
        // one.
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().Message(), step.want_error);
      }
    }
    std::vector<peer::ID> want_total;
    for (int p : s.total) want_total.push_back(Peer(p));
    std::vector<peer::ID> got_total;
    for (const auto& e : c.total()) got_total.push_back(e.Peer);
    // Order counts here, which is how the scenarios detect that a renewal removed the old entry
    // and appended a new one.
    EXPECT_THAT(got_total, ElementsAreArray(want_total));
    std::vector<std::string> ip_keys;
    for (const auto& [key, list] : c.ips()) ip_keys.push_back(key);
    EXPECT_THAT(ip_keys, ElementsAreArray(s.ip_keys));
    std::vector<uint32_t> asn_keys;
    for (const auto& [asn, list] : c.asns()) asn_keys.push_back(asn);
    EXPECT_THAT(asn_keys, ElementsAreArray(s.asn_keys));
    ExpectInvariant(c);
  }
}

TEST(RelayConstraintsTest, UnknownSystemsCountedPerAddress) {
  base::ManualClock clock;
  Resources rc = DefaultResources();
  constraints c(rc, clock);  // the shipped table: no system is known
  // Forty peers exceed the default system cap of 32, yet each has its own address, so all pass
  // when the lookup answers 0.
  for (int i = 0; i < 40; ++i) {
    auto addr = multiaddr::Multiaddr::Parse(FromIP6("2001:db8:1::" + std::to_string(i + 1)));
    ASSERT_OK(addr);
    ASSERT_OK(c.Reserve(Peer(i), *addr, clock.WallNow() + 1h));
  }
  EXPECT_EQ(c.ips().size(), 40u);
  EXPECT_TRUE(c.asns().empty());
}

TEST(RelayConstraintsTest, CleanupPeerDropsEveryListAndEmptiedKeys) {
  base::ManualClock clock;
  Resources rc = DefaultResources();
  auto table = ASNTable::New({{.Prefix = V6("2001:db8:1::"), .Bits = 48, .ASN = kSystem}});
  ASSERT_OK(table);
  constraints c(rc, clock, *table);
  // Two peers will share this address and a third gets its own, so removing a peer can be seen
  // both to shorten a list and to delete a key.
  auto shared = multiaddr::Multiaddr::Parse(FromIP6("2001:db8:1::5"));
  auto own = multiaddr::Multiaddr::Parse(FromIP6("2001:db8:1::6"));
  ASSERT_OK(shared);
  ASSERT_OK(own);
  ASSERT_OK(c.Reserve(Peer(0), *shared, clock.WallNow() + 1h));
  ASSERT_OK(c.Reserve(Peer(1), *shared, clock.WallNow() + 1h));
  ASSERT_OK(c.Reserve(Peer(2), *own, clock.WallNow() + 1h));

  // Peer 2 was alone on its address but not in its system, so its IP key disappears while the
  // system's list only shrinks from 3 to 2.
  c.cleanupPeer(Peer(2));
  ASSERT_EQ(c.total().size(), 2u);
  EXPECT_EQ(c.ips().count("2001:db8:1::6"), 0u) << "an emptied key is removed";
  // Stops the test if the key is missing, because `at` below would throw.
  ASSERT_EQ(c.ips().count("2001:db8:1::5"), 1u);
  EXPECT_EQ(c.ips().at("2001:db8:1::5").size(), 2u);
  EXPECT_EQ(c.asns().at(kSystem).size(), 2u);

  // Removing the last two holders must also empty both maps, not leave keys with empty lists.
  c.cleanupPeer(Peer(0));
  c.cleanupPeer(Peer(1));
  EXPECT_TRUE(c.total().empty());
  EXPECT_TRUE(c.ips().empty());
  EXPECT_TRUE(c.asns().empty());
}

}  // namespace
}  // namespace p2p::relay
