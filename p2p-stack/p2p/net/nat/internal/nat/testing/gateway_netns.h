#pragma once

// A router and a client joined by a veth; the client's default route goes through the router,
// where the fake gateways run.

#include <dirent.h>

#include <string>

#include <gtest/gtest.h>

#include "base/result.h"
#include "base/testing/netns.h"
#include "p2p-stack/p2p/net/nat/internal/nat/testing/fake_gateway.h"

namespace p2p::internal::nat::testing {

inline constexpr const char* kRouterIP = "10.77.0.1";
inline constexpr const char* kOtherRouterIP = "10.77.0.3";
inline constexpr const char* kClientIP = "10.77.0.2";

// The threads of this process: a search left behind after its caller gave up shows here.
inline int ThreadCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

class GatewayNetnsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto router = net_.AddNamespace("rtr");
    ASSERT_TRUE(router) << router.error();
    auto client = net_.AddNamespace("cli");
    ASSERT_TRUE(client) << client.error();
    router_ = *router;
    client_ = *client;
    ASSERT_TRUE(net_.AddVeth(router_, "r0", client_, "c0"));
    ASSERT_TRUE(net_.AddAddress(router_, "r0", std::string(kRouterIP) + "/24"));
    ASSERT_TRUE(net_.AddAddress(router_, "r0", std::string(kOtherRouterIP) + "/24"));
    ASSERT_TRUE(net_.AddAddress(client_, "c0", std::string(kClientIP) + "/24"));
    ASSERT_TRUE(net_.LinkUp(router_, "r0"));
    ASSERT_TRUE(net_.LinkUp(client_, "c0"));
    ASSERT_TRUE(net_.Exec(client_, {"ip", "route", "add", "default", "via", kRouterIP}));
  }

  // Either may be null.
  void StartInRouter(FakeIGD* igd, FakeNATPMP* natpmp) {
    base::Result<void> started;
    ASSERT_TRUE(net_.Run(router_, [&] {
      if (igd != nullptr) started = igd->Start();
      if (started && natpmp != nullptr) started = natpmp->Start();
    }));
    ASSERT_TRUE(started) << started.error();
  }

  base::testing::NetnsFixture net_;
  std::string router_;
  std::string client_;
};

}  // namespace p2p::internal::nat::testing
