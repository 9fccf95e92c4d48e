/*
 * Checks both policy decisions against a scripted host that advertises a public, a private, a
 * relayed and an IP-less address. That mix shows where the two differ in which of the host's own
 * addresses they compare with.
 */
#include "p2p-stack/p2p/host/autonat/dial_policy.h"

#include <gtest/gtest.h>

#include <vector>

#include "p2p-stack/p2p/host/autonat/testing/scripted_host.h"

namespace p2p::autonat {
namespace {

constexpr const char* kRelay =
    "/ip4/7.7.7.7/udp/1/quic-v1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/"
    "p2p-circuit";

std::vector<multiaddr::Multiaddr> Addrs(std::initializer_list<const char*> texts) {
  std::vector<multiaddr::Multiaddr> out;
  for (const char* t : texts) out.push_back(multiaddr::Multiaddr::Parse(t).value());
  return out;
}

class DialPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.SetAddrs(Addrs({"/ip4/5.5.5.5/tcp/4001", "/ip4/192.168.1.1/tcp/4001", kRelay, "/tcp/1"}));
  }
  testing::ScriptedHost h_;
  // Keeps a pointer to `h_`, so it is declared after it; the addresses set later in SetUp still
  // count, as they are read on each call.
  dialPolicy policy_{&h_};
};

TEST_F(DialPolicyTest, SkipDial) {
  const std::pair<const char*, bool> cases[] = {
      {"/ip4/9.9.9.9/tcp/1", false},
      {"/ip6/2600::9/udp/1/quic-v1", false},
      {"/ip4/5.5.5.5/udp/9/quic-v1", true},
      {"/ip6/::ffff:5.5.5.5/tcp/1", true},
      {"/ip4/10.0.0.1/tcp/1", true},
      {"/ip4/7.7.7.7/tcp/1", true},  // the IP of the node's relay address
      {"/ip4/192.0.2.1/tcp/1", true},
      {kRelay, true},
      {"/dns4/example.com/tcp/1", true},
      {"/tcp/1", true},
  };
  for (const auto& [addr, skip] : cases) {
    SCOPED_TRACE(addr);
    EXPECT_EQ(policy_.skipDial(multiaddr::Multiaddr::Parse(addr).value()), skip);
  }
}

TEST_F(DialPolicyTest, SkipPeer) {
  struct Case {
    const char* name;
    std::vector<multiaddr::Multiaddr> addrs;
    bool skip;
  };
  const Case cases[] = {
      {"a public address of its own", Addrs({"/ip4/9.9.9.9/tcp/1"}), false},
      {"shares the node's public IP", Addrs({"/ip4/5.5.5.5/tcp/2"}), true},
      {"shares it in IPv4-mapped form", Addrs({"/ip6/::ffff:5.5.5.5/tcp/2"}), true},
      {"one shared IP among good ones", Addrs({"/ip4/9.9.9.9/tcp/1", "/ip4/5.5.5.5/udp/1"}), true},
      {"private only", Addrs({"/ip4/192.168.1.9/tcp/1", "/ip6/fe80::1/tcp/1"}), true},
      {"relay only", Addrs({kRelay}), true},
      {"no IP", Addrs({"/dns4/example.com/tcp/1"}), true},
      {"none", {}, true},
      {"the node's relay IP does not count", Addrs({"/ip4/7.7.7.7/tcp/1"}), false},
      {"the node's private IP does not count",
       Addrs({"/ip4/192.168.1.1/tcp/1", "/ip4/9.9.9.9/tcp/1"}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(policy_.skipPeer(c.addrs), c.skip);
  }
}

}  // namespace
}  // namespace p2p::autonat
