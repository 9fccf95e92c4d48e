/*
 * Runs the portal's filter operations and a login against a real kernel inside a network
 * namespace, then reads the result back with the conntrack, ipset and iptables programs. SetUp
 * makes the namespace once the base fixture has put the node's configuration in place, and the
 * tests run their bodies in it through InNs. The sets, rules and tracked connections they create
 * therefore stay out of the namespace the test process started in.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/netns.h"
#include "internal/controller/state.h"
#include "internal/dataPlane/auth/login.h"
#include "internal/dataPlane/auth/portal.h"
#include "internal/dataPlane/auth/testing/portal_node.h"
#include "internal/util/http_client_factory.h"
#include "internal/util/run_cmd.h"
#include "internal/util/testing/http_test_server.h"

namespace zerla::auth {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A run that gives no result is recorded as a failure and yields "", so the test goes on. That
// record matters for the Not(HasSubstr) checks, which an empty text would pass.
std::string Output(const std::string& program, const std::vector<std::string>& args) {
  auto out = util::RunCmd(program, args, base::seconds(30));
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out ? out->output : "";
}

// A node at 10.99.0.1/24 and a namespace of its own for the host's side of the portal.
class AuthNetnsTest : public testing::PortalNodeTest {
 protected:
  void SetUp() override {
    PortalNodeTest::SetUp();
    auto ns = net_.AddNamespace("auth");
    ASSERT_TRUE(ns.has_value()) << ns.error().Message();
    ns_ = *ns;
  }
  // An ASSERT inside `body` leaves only the body, so whatever the test does after InNs still runs.
  void InNs(const std::function<void()>& body) {
    auto ran = net_.Run(ns_, body);
    ASSERT_TRUE(ran.has_value()) << ran.error().Message();
  }
  base::testing::NetnsFixture net_;
  std::string ns_;
};

TEST_F(AuthNetnsTest, ConnectionTrackingIsDroppedPerClientOrWhole) {
  InNs([] {
    // Two flows that differ only in their source, so that a flush by source can be told from a
    // flush of the whole table.
    for (const char* source : {"10.1.0.1", "10.1.0.9"}) {
      Output("conntrack", {"-I", "-s", source, "-d", "10.2.0.1", "-p", "udp", "--sport", "1000",
                           "--dport", "2000", "-t", "60"});
    }
    ASSERT_TRUE(HostFilterOps().FlushConntrack(std::string("10.1.0.1")).has_value());
    std::string listed = Output("conntrack", {"-L"});
    EXPECT_THAT(listed, Not(HasSubstr("src=10.1.0.1 ")));
    EXPECT_THAT(listed, HasSubstr("src=10.1.0.9 ")) << "another client's flow survives";
    ASSERT_TRUE(HostFilterOps().FlushConntrack(std::nullopt).has_value());
    EXPECT_THAT(Output("conntrack", {"-L"}), Not(HasSubstr("src=10.1.0.9 ")));
  });
}

TEST_F(AuthNetnsTest, SetsAreMadeOnceFilledOnceAndDestroyedOverNetlink) {
  InNs([] {
    FilterOps& host = HostFilterOps();
    ASSERT_TRUE(IpsetReady(host));
    // The second round meets a set and an entry that already exist; both calls must succeed again
    // and still leave a single entry.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(CreateSet(host, kIPSet, "hash:ip", 0).has_value());
      ASSERT_TRUE(AddEntry(host, kIPSet, "10.99.0.1").has_value());
    }
    std::string listed = Output("ipset", {"list", std::string(kIPSet)});
    EXPECT_THAT(listed, HasSubstr("Number of entries: 1"));
    EXPECT_THAT(listed, Not(HasSubstr("timeout"))) << "no time-out for 0";
    // The second name has no set behind it, which shows that one failed destruction is not
    // returned as an error.
    ASSERT_TRUE(host.DestroySets({std::string(kIPSet), "ZT-NOT-THERE"}).has_value());
    EXPECT_THAT(Output("ipset", {"list", "-n"}), Not(HasSubstr(std::string(kIPSet))));
  });
}

TEST_F(AuthNetnsTest, EnableStopsWhereTheKernelRefusesTheAddressAndMacSet) {
  InNs([] {
    // Tries the set type directly first, since the outcome of Enable below depends on whether this
    // kernel supports it.
    auto probe = util::RunCmd("ipset", {"create", "ZT-PROBE", "hash:ip,mac"}, base::seconds(30));
    ASSERT_TRUE(probe.has_value());
    if (probe->exit_status == 0) {
      GTEST_SKIP() << "this kernel has hash:ip,mac; the refused case cannot be shown here";
    }
    // Enable creates the address and MAC set before the address set and before any rule, so the
    // refusal comes at its first step and the error names that set.
    auto enabled = Enable(60);
    ASSERT_FALSE(enabled.has_value());
    EXPECT_THAT(enabled.error().Message(), HasSubstr("ZERLAAGENT-DP-AUTH-IPMAC"));
    // Removed again: no chain, no set is left behind.
    EXPECT_THAT(Output("iptables", {"-t", "filter", "-S"}), Not(HasSubstr("ZERLAAGENT-DP-AUTH")));
    EXPECT_THAT(Output("ipset", {"list", "-n"}), Not(HasSubstr("ZERLAAGENT-DP-AUTH")));
  });
}

TEST_F(AuthNetnsTest, ALoginFromTheTunnelAddressEntersTheAddressSet) {
  controller::ControllerConnected = true;
  InNs([] {
    // The controller's stand-in listens on this namespace's loopback.
    util::testing::HTTPTestServer controller([](const util::testing::HTTPTestServer::Request&) {
      return util::testing::HTTPTestServer::Response{.status = 200, .body = "{}"};
    });
    const uint16_t port = controller.Port();
    // The dialer ignores the host and port it is asked for, so a request to the controller's fixed
    // URL ends at the local server.
    util::SetHTTPClientFactory([port](base::Duration timeout) {
      return util::HTTPClient(
          timeout, [port](const std::string&, uint16_t, std::optional<base::Time> deadline) {
            return util::DialTCP("127.0.0.1", port, deadline);
          });
    });
    LoginResult got = PortalLogin({.Username = "ann", .Password = "pw"}, "10.99.0.1");
    // Restored before the ASSERTs, which would leave the body early and keep a factory that points
    // at a server already gone.
    util::SetHTTPClientFactory(nullptr);
    EXPECT_FALSE(got.error.has_value()) << got.error->Message();
    ASSERT_EQ(controller.Requests().size(), 1u);
    EXPECT_THAT(controller.Requests()[0].body, HasSubstr("\"DeviceMAC\":\"\""));
    EXPECT_THAT(Output("ipset", {"list", std::string(kIPSet)}), HasSubstr("10.99.0.1"));
    ASSERT_TRUE(HostFilterOps().DestroySets({std::string(kIPSet)}).has_value());
  });
  // Reached even when an assertion in the body fails, so the process-wide flag does not leak into
  // other tests.
  controller::ControllerConnected = false;
}

}  // namespace
}  // namespace zerla::auth
