/*
 * Runs the lifecycle, the end-device report and the host resolver against real kernel objects in
 * separate network namespaces. The first fixture saves node settings through SetNode and then
 * reads the outcome from the current plane and GetStatus. The second puts an ARP table below a
 * temporary root and a bridge into a fresh namespace, then calls GetEndDeviceList with lookups
 * that answer, hang or know nothing. The lookup pool is shared by the whole process, so the tests
 * that hold lookups release them and stop the pool before they end. The last test forks, because
 * it changes mounts.
 */
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/event.h"
#include "base/netlink/testing/ip_command.h"
#include "base/netlink/testing/netns_thread.h"
#include "base/task.h"
#include "base/testing/eventually.h"
#include "base/testing/process_counts.h"
#include "base/testing/temp_dir.h"
#include "base/unique_fd.h"
#include "internal/dataPlane/cfg/own_cfg.h"
#include "internal/dataPlane/cfg/single_values.h"
#include "internal/dataPlane/cfg/testing/temp_store.h"
#include "internal/dataPlane/dataPlane/lifecycle.h"
#include "internal/dataPlane/dataPlane/node_management.h"
#include "internal/dataPlane/dataPlane/node_management_end_devices.h"
#include "internal/dataPlane/dataPlane/status.h"
#include "internal/dataPlane/dataPlane/testing/lifecycle_fixture.h"
#include "internal/util/run_cmd.h"

namespace zerla::dataPlane {
namespace {

using netlink::testing::Ip;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class NodeManagementNetnsTest : public testing::LifecycleFixture {
 protected:
  void SetUp() override {
    LifecycleFixture::SetUp();
    SetNodePortal({.IpsetReady = [] { return true; },
                   .Enable = [](uint64_t) -> base::Result<void> { return {}; },
                   .Disable = []() -> base::Result<void> { return {}; }});
  }
  void TearDown() override {
    // Portal functions are process-wide, so the default is put back before the base fixture takes
    // the rest down; otherwise a later test would run against these lambdas.
    SetNodePortal({});
    LifecycleFixture::TearDown();
  }
};

// A changed DHT switch needs a new plane, so a stopped plane that may be configured is started.
TEST_F(NodeManagementNetnsTest, ChangedDhtSwitchStartsAStoppedPlane) {
  ASSERT_TRUE(cfg::Init("dp-tun0").has_value());
  Ports("41920");
  InBench([&] {
    ASSERT_TRUE(SetStatus("disable", false).has_value());
    auto stopped = CurrentDataPlane();
    ASSERT_FALSE(stopped->NodeStatus);
    cfg::SecureOption secure = cfg::GetSecureOptionCfg();
    // The switch must start as true, or setting it to false below would be no change and no new
    // plane would be due.
    ASSERT_TRUE(secure.DisableDHT);
    secure.DisableDHT = false;
    auto set = SetNode({.node = {.IpAddr = "10.99.0.1/24"}, .secure_option = secure});
    ASSERT_TRUE(set.has_value()) << set.error().Message();
    auto running = CurrentDataPlane();
    ASSERT_NE(running, nullptr);
    // Comparing pointers is enough here: `stopped` still owns the old plane, so the new one cannot
    // have been given the same address.
    EXPECT_NE(running, stopped);
    EXPECT_TRUE(running->NodeStatus);
    EXPECT_FALSE(running->SecureOption.DisableDHT);
    EXPECT_EQ(running->Cfg.load()->IpAddr, "10.99.0.1/24");
  });
}

// On a kernel without the ipset type "hash:ip,mac" and without fw4 the portal cannot arm: the
// save that asks for it fails with the reason, and the status shows the portal off, also after
// a start-up with the portal stored on.
TEST_F(NodeManagementNetnsTest, APortalTheKernelCannotArmFailsTheSaveAndShowsOff) {
  ASSERT_TRUE(cfg::Init("dp-tun0").has_value());
  Ports("41921");
  SetNodePortal({});  // the host's portal
  InBench([&] {
    auto probe = util::RunCmd("ipset", {"create", "ZT-PROBE", "hash:ip,mac"}, base::seconds(30));
    ASSERT_TRUE(probe.has_value()) << probe.error().Message();
    // An exit status of 0 means that the kernel created the set and so knows the type; the failure
    // expected below could not occur. The skip returns from this lambda only, which is also the
    // end of the test's work.
    if (probe->exit_status == 0) {
      GTEST_SKIP() << "this kernel has the ipset type hash:ip,mac: the portal arms here";
    }
    ASSERT_TRUE(SetStatus("enable", false).has_value());
    auto set = SetNode({.node = {.IpAddr = "10.99.0.1/24", .Auth = true, .AuthTimeout = 60},
                        .secure_option = cfg::GetSecureOptionCfg()});
    ASSERT_FALSE(set.has_value());
    EXPECT_THAT(set.error().Message(), StartsWith("Failed to enable authentication function: "));
    EXPECT_THAT(set.error().Message(), HasSubstr("ZERLAAGENT-DP-AUTH-IPMAC"));
    // The save fails but the plane goes on running, so the two flags differ: node status true,
    // portal false.
    EXPECT_TRUE(GetStatus().NodeStatus.Status);
    EXPECT_FALSE(GetStatus().NodeStatus.Portal);

    ASSERT_TRUE(SetStatus("disable", false).has_value());
    ASSERT_TRUE(SetStatus("enable", false).has_value());
    // The restarted plane still carries Auth from the stored configuration. The status shows the
    // portal off all the same, because it asks auth::PortalOn() and not the configuration.
    ASSERT_TRUE(CurrentDataPlane()->Cfg.load()->Auth);
    EXPECT_TRUE(GetStatus().NodeStatus.Status);
    EXPECT_FALSE(GetStatus().NodeStatus.Portal);
  });
}

// The ARP table below the temporary root, read in a namespace whose bridge holds 192.168.60.0/24.
class EndDevicesNetnsTest : public cfg::testing::TempStoreTest {
 protected:
  void SetUp() override {
    TempStoreTest::SetUp();
    tmp_.WriteFile(
        "proc/net/arp",
        "IP address       HW type     Flags       HW address            Mask     Device\n"
        "192.168.60.20    0x1         0x2         aa:bb:cc:00:00:20     *        br0\n"
        "192.168.60.21    0x1         0x0         00:00:00:00:00:00     *        br0\n"
        "10.1.1.5         0x1         0x2         aa:bb:cc:00:01:05     *        eth0\n"
        "192.168.60.22    0x1         0x2\n"
        "192.168.60.23    0x1         0x2         aa:bb:cc:00:00:23     *        br0\n");
  }
  static void InBridgeNetns(const std::function<void()>& body) {
    auto ran = netlink::testing::RunInFreshNetns([&] {
      Ip({"link", "add", "br0", "type", "bridge"});
      Ip({"addr", "add", "192.168.60.1/24", "dev", "br0"});
      Ip({"link", "set", "br0", "up"});
      body();
    });
    ASSERT_TRUE(ran.has_value()) << ran.error().Message();
  }
};

TEST_F(EndDevicesNetnsTest, ListsCompleteEntriesOfTheBridgeSubnetsWithTheirNames) {
  // Two names for one address check that the first one wins, and its final dot that exactly this
  // dot goes: "printer.lan." becomes "printer.lan".
  const std::map<std::string, std::vector<std::string>> names = {
      {"192.168.60.20", {"printer.lan.", "other.lan."}}};
  InBridgeNetns([&] {
    EndDeviceList got = GetEndDeviceList([&](const std::string& ip) {
      auto it = names.find(ip);
      return it == names.end() ? std::vector<std::string>{} : it->second;
    });
    EXPECT_FALSE(got.error.has_value());
    EXPECT_THAT(got.devices,
                ElementsAre(EndDevice{"192.168.60.20", "aa:bb:cc:00:00:20", "printer.lan"},
                            EndDevice{"192.168.60.23", "aa:bb:cc:00:00:23", ""}));
  });
}

TEST_F(EndDevicesNetnsTest, SilentResolverCostsOneDeadlineAndNoNames) {
  // Lets the hung lookups end, so the pool's workers are free again.
  auto release = std::make_shared<base::Event>();
  InBridgeNetns([&] {
    // The lambda holds its own reference to the event, because a lookup still waits on it after
    // the list has given up at the deadline and returned.
    EndDeviceList got = GetEndDeviceList([release](const std::string&) {
      (void)release->WaitFor(base::seconds(60));
      return std::vector<std::string>{"late."};
    });
    EXPECT_THAT(got.devices, ElementsAre(EndDevice{"192.168.60.20", "aa:bb:cc:00:00:20", ""},
                                         EndDevice{"192.168.60.23", "aa:bb:cc:00:00:23", ""}));
  });
  // Firing comes before stopping: StopEndDeviceLookups joins the workers and would otherwise sit
  // out the rest of the 60 seconds each held lookup waits.
  release->Fire();
  StopEndDeviceLookups();
}

// The daemon's stop: lookups still inside the resolver end first, then no worker is left; a
// later list starts the pool again.
TEST_F(EndDevicesNetnsTest, StopWaitsForLookupsInTheResolverAndLeavesNoWorker) {
  InBridgeNetns([&] {
    StopEndDeviceLookups();  // the workers of earlier lists go
    const base::testing::ProcessCounts before = base::testing::ProcessCounts::Now();
    // With a manual clock the two-second deadline passes only when the test advances it, so the
    // lookups are certain to be inside the resolver at that moment.
    base::ManualClock clock;
    std::atomic<int> inside{0};
    auto release = std::make_shared<base::Event>();
    auto held = [&inside, release](const std::string&) {
      ++inside;
      (void)release->WaitFor(base::seconds(60));
      return std::vector<std::string>{"late."};
    };
    {
      base::Task list([&](const base::Context&) { (void)GetEndDeviceList(held, clock); });
      // The deadline's timer must exist before the clock moves. If the clock were advanced first,
      // the deadline would be counted from the later time and the list would never return.
      ASSERT_TRUE(clock.AwaitTimers(1, base::seconds(5)));
      // Both listed addresses, .20 and .23, must have a worker by now; a lookup still queued would
      // be dropped by the stop instead of being waited for.
      ASSERT_TRUE(base::testing::Eventually([&] { return inside == 2; }));
      clock.Advance(kReverseLookupDeadline);
      ASSERT_TRUE(list.WaitFor(base::seconds(5)));
    }
    base::Task stop([](const base::Context&) { StopEndDeviceLookups(); });
    // The stop runs in a task of its own because it has to block here; 200 ms without an end shows
    // that it is waiting for the held lookups.
    EXPECT_FALSE(stop.WaitFor(base::milliseconds(200))) << "a lookup is still in the resolver";
    release->Fire();
    ASSERT_TRUE(stop.WaitFor(base::seconds(5)));
    stop.Join();
    EXPECT_TRUE(base::testing::NoSocketOrThreadLeft(before));

    EndDeviceList again =
        GetEndDeviceList([](const std::string&) { return std::vector<std::string>{"printer."}; });
    EXPECT_THAT(again.devices,
                ElementsAre(EndDevice{"192.168.60.20", "aa:bb:cc:00:00:20", "printer"},
                            EndDevice{"192.168.60.23", "aa:bb:cc:00:00:23", "printer"}));
    StopEndDeviceLookups();
  });
}

TEST_F(EndDevicesNetnsTest, MissingTableIsAnError) {
  // The message asserted below names /proc/net/arp although the file was looked for under the
  // temporary root, so callers see the same text wherever the root lies.
  std::filesystem::remove(std::filesystem::path(tmp_.Path()) / "proc/net/arp");
  EndDeviceList got =
      GetEndDeviceList([](const std::string&) { return std::vector<std::string>{}; });
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->Message(), "failed to open /proc/net/arp: no such file or directory");
  EXPECT_TRUE(got.devices.empty());
}

// The C library's resolver in a child with its own (empty) network and its own /etc/hosts: the
// name comes from that file, trailing dot and all; an address it does not list has none.
TEST(HostReverseLookupNetnsTest, NamesComeFromThePrivateHostsFile) {
  base::testing::TempDir dir;
  const std::string hosts = dir.WriteFile("hosts", "192.168.60.20 printer.lan.\n");
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  base::UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  // Namespaces are changed in a child, which leaves the network and the mounts of the test process
  // as they were; the result comes back through the pipe.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // This text stays in place if any of the three calls below fails, so a refused unshare or
    // mount shows up in the final comparison.
    std::string out = "setup failed";
    // The order matters: the mount tree is made private before the bind, since on a shared tree
    // the replaced /etc/hosts would spread to the host's namespace.
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0) {
      const ReverseLookup lookup = HostReverseLookup();
      const std::vector<std::string> listed = lookup("192.168.60.20");
      const std::vector<std::string> unlisted = lookup("192.168.60.99");
      out = (listed.empty() ? "" : listed.front()) + "|" + std::to_string(unlisted.size());
    }
    (void)!::write(write_end.get(), out.data(), out.size());
    ::_exit(0);
  }
  // Without this close the parent would itself keep the pipe open, and a child that died without
  // writing would cost the full minute instead of an immediate end of file (n is 0).
  write_end.reset();
  pollfd p{.fd = read_end.get(), .events = POLLIN, .revents = 0};
  char buf[256];
  ssize_t n = ::poll(&p, 1, 60'000) == 1 ? ::read(read_end.get(), buf, sizeof buf) : -1;
  // A child that is stuck after the time-out is killed first, because the waitpid that follows has
  // no time limit.
  if (n < 0) ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_GT(n, 0) << "the child did not report";
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "printer.lan.|0");
}

}  // namespace
}  // namespace zerla::dataPlane
