/*
 * Runs a test body against the kernel's own routing, in a namespace made for that one call.
 * InBench builds the WAN, the device, the plane and the route host in that order, runs the body
 * and takes the last two down again. Routes and Blackholes read the result back from the text of
 * the ip command, and Resolver from the file that SetUp wrote. Helpers that use plane_ or host_
 * therefore belong inside the body.
 */
#include "internal/dataPlane/forwarding/testing/route_netns.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/fs_root.h"
#include "base/netlink/testing/ip_command.h"
#include "base/netlink/testing/netns_thread.h"
#include "base/testing/assert_ok.h"
#include "internal/dataPlane/cfg/own_cfg.h"
#include "internal/dataPlane/forwarding/testing/wan_netns.h"
#include "internal/dataPlane/tun/testing/open_tun.h"
#include "internal/system/proc_text.h"

namespace zerla::forwarding::testing {

void RouteNetnsTest::SetUp() {
  TempStoreTest::SetUp();
  ASSERT_TRUE(cfg::Init("dp-tun0").has_value());
  std::filesystem::create_directories(base::Path("/etc"));
  // base::Path puts this below the temporary root, so the base SetUp must have run.
  std::ofstream(base::Path("/etc/resolv.conf")) << kSystemResolver;
  // Capture starts last, so that lines logged during the set-up stay out of Logged.
  logs_.emplace();
}

void RouteNetnsTest::TearDown() {
  // The host goes first, since it was made over the device that the plane owns.
  host_.reset();
  plane_.reset();
  logs_.reset();
  TempStoreTest::TearDown();
}

std::string RouteNetnsTest::Logged() const { return logs_->Text(); }

void RouteNetnsTest::InBench(const std::function<void()>& body, bool wan) {
  auto ran = netlink::testing::RunInFreshNetns([&] {
    if (wan) MakeWan();
    std::optional<tun::TUN> tun;
    tun::testing::OpenUp("dp-tun0", "10.99.0.1/24", tun);
    // A failed assertion here leaves only the lambda: the body is skipped, and InBench still
    // returns to the test.
    ASSERT_TRUE(tun.has_value());
    // As DataPlaneInit leaves it: the tunnel network in the tunnel's table.
    ASSERT_OK(tun->SetRoute("add", {}, /*move=*/true));
    plane_ = std::make_unique<DataPlane>(DataPlaneOptions{.clock = &clock_}, 1400, kBatchSize);
    plane_->Cfg.update([&](cfg::Cfg& c) { c.Iface = "dp-tun0"; });
    // The device moves to its final place before the host is made from it; the local `tun` must
    // not be used after this.
    plane_->TunDev.emplace(std::move(*tun));
    host_ = KernelRouteHost(*plane_->TunDev, "dp-tun0");
    body();
    // Taken down inside the lambda, while the thread is still in the namespace where the device
    // was made.
    host_.reset();
    plane_.reset();
  });
  ASSERT_TRUE(ran.has_value()) << ran.error().Message();
}

std::set<std::string> RouteNetnsTest::Routes() {
  std::set<std::string> out;
  const std::string shown =
      netlink::testing::Ip({"-4", "route", "show", "table", "10000", "dev", "dp-tun0"});
  for (std::string_view line : system::Lines(shown)) {
    std::vector<std::string_view> words = system::Words(line);
    if (!words.empty()) out.emplace(words.front());
  }
  return out;
}

bool RouteNetnsTest::Blackholes() {
  const std::string shown = netlink::testing::Ip({"-6", "route", "show", "type", "blackhole"});
  std::set<std::string_view> destinations;
  for (std::string_view line : system::Lines(shown)) {
    for (std::string_view word : system::Words(line)) destinations.insert(word);
  }
  // The two halves together cover all IPv6 addresses. One without the other fails the test, and
  // the result is then false.
  const bool low = destinations.contains("::/1");
  const bool high = destinations.contains("8000::/1");
  EXPECT_EQ(low, high) << shown;
  return low && high;
}

std::string RouteNetnsTest::Resolver() {
  std::ifstream in(base::Path("/etc/resolv.conf"));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void RouteNetnsTest::Route(std::initializer_list<std::string> subnets) {
  const std::vector<std::string> list(subnets);
  ASSERT_OK(plane_->TunDev->SetRoute("add", list, false));
}

// Stores into the current plane, so it works only while plane_ is set.
void RouteNetnsTest::Link(const std::string& peer, const std::string& tunnel_ip,
                          std::string_view status, const std::string& endpoint) {
  plane_->LinkStatus.Store(
      peer, LinkStatus{.Status = std::string(status), .EndPoint = endpoint, .TunnelIP = tunnel_ip});
}

}  // namespace zerla::forwarding::testing
