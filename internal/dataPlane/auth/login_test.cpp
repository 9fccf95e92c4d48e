/*
 * Tests PortalLogin with a real HTTP exchange but a recorded host, and the decoding of the login
 * body. The client factory sends each request to a local server whose status a test can set, while
 * RecordingOps keeps the operations as text lines and can be told to fail. Tests compare three
 * things: the answer for the page, the error for the caller, and what reached the controller and
 * the host. The factory and the connected flag are process-wide, so TearDown puts both back.
 */
#include "internal/dataPlane/auth/login.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/controller/state.h"
#include "internal/dataPlane/auth/portal.h"
#include "internal/dataPlane/auth/testing/portal_node.h"
#include "internal/dataPlane/auth/testing/recording_ops.h"
#include "internal/util/http_client_factory.h"
#include "internal/util/testing/http_test_server.h"

namespace zerla::auth {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A node at 10.99.0.1/24, a controller that answers `status_`, reached through the client
// factory as the control plane's tunnel would be, and an ARP table with one LAN device.
class LoginTest : public testing::PortalNodeTest {
 protected:
  void SetUp() override {
    PortalNodeTest::SetUp();
    (void)tmp_.WriteFile(
        "proc/net/arp",
        "IP address       HW type     Flags       HW address            Mask     Device\n"
        "192.168.1.20     0x1         0x2         aa:bb:cc:dd:ee:20     *        br-lan\n");
    const uint16_t port = controller_.Port();
    // The lambda takes the port by value and ignores the requested host and port, so the fixed
    // controller URL leads to the local server.
    util::SetHTTPClientFactory([port](base::Duration timeout) {
      return util::HTTPClient(
          timeout, [port](const std::string&, uint16_t, std::optional<base::Time> deadline) {
            return util::DialTCP("127.0.0.1", port, deadline);
          });
    });
    controller::ControllerConnected = true;
  }
  // Undoes SetUp in reverse order, before the server member is destroyed with the fixture.
  void TearDown() override {
    controller::ControllerConnected = false;
    util::SetHTTPClientFactory(nullptr);
    PortalNodeTest::TearDown();
  }

  // Declared before the server, whose handler reads it for every request: members are destroyed in
  // reverse order, so it outlives the server.
  int status_ = 200;
  util::testing::HTTPTestServer controller_{[this](const util::testing::HTTPTestServer::Request&) {
    return util::testing::HTTPTestServer::Response{.status = status_, .body = "{}"};
  }};
  testing::RecordingOps ops_;
};

TEST_F(LoginTest, ALanDeviceIsAuthorizedByAddressAndMac) {
  LoginResult got = PortalLogin({.Username = "ann", .Password = "s3cret"}, "192.168.1.20", ops_);
  EXPECT_FALSE(got.error.has_value()) << got.error->Message();
  EXPECT_EQ(got.answer.dump(), R"({"status":true})");

  auto requests = controller_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/authConnect/auth");
  // The exact text also fixes the order of the keys and the newline at the end of the body.
  EXPECT_EQ(requests[0].body,
            "{\"Name\":\"ann\",\"Password\":\"s3cret\",\"DeviceMAC\":\"aa:bb:cc:dd:ee:20\"}\n");
  EXPECT_THAT(
      ops_.LinesStarting("ipset add"),
      ElementsAre("ipset add ZERLAAGENT-DP-AUTH-IPMAC 192.168.1.20,aa:bb:cc:dd:ee:20 -exist"));
  // Only the client's own tracked connections are dropped.
  EXPECT_THAT(ops_.LinesStarting("conntrack"), ElementsAre("conntrack 192.168.1.20"));
}

TEST_F(LoginTest, TheOwnTunnelAddressIsAuthorizedByAddressAlone) {
  // The client equals the node's tunnel address, so no ARP entry is needed and the MAC address is
  // sent empty.
  LoginResult got = PortalLogin({.Username = "ann", .Password = "pw"}, "10.99.0.1", ops_);
  EXPECT_FALSE(got.error.has_value());
  auto requests = controller_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0].body, ::testing::HasSubstr("\"DeviceMAC\":\"\""));
  // Made with the portal's time-out, whatever an earlier Enable of this process set it to.
  const uint64_t timeout = PortalTimeout();
  // With a time-out of 0 the create command has no timeout words at all; with 60 it would contain
  // " timeout 60" before -exist.
  const std::string with_timeout = timeout == 0 ? "" : fmt::format(" timeout {}", timeout);
  EXPECT_THAT(ops_.LinesStarting("ipset create"),
              ElementsAre("ipset create ZERLAAGENT-DP-AUTH-IP hash:ip" + with_timeout + " -exist"));
  EXPECT_THAT(ops_.LinesStarting("ipset add"),
              ElementsAre("ipset add ZERLAAGENT-DP-AUTH-IP 10.99.0.1 -exist"));
}

TEST_F(LoginTest, RefusedLogins) {
  struct Case {
    const char* name;
    const char* client;
    bool connected;
    int status;
    const char* shown;
    const char* error;
    // How many requests this case adds at the controller: 0 when the login is refused before it is
    // asked, 1 when the controller refuses it.
    size_t requests;
  };
  const Case cases[] = {
      {"unknown device", "192.168.1.99", true, 200, "Unable to get MAC address for the client IP",
       "Unable to get MAC address for the client IP", 0},
      {"no controller link", "192.168.1.20", false, 200,
       "this device is not managed by control plane", "this device is not managed by control plane",
       0},
      {"wrong password", "192.168.1.20", true, 401, "Authorized failed", "authorized failed", 1},
  };
  // The server keeps its requests across the cases, so the expected count is a running total: 0,
  // 0, then 1.
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller::ControllerConnected = c.connected;
    status_ = c.status;
    // The recorder is shared by the cases too; it is emptied so that the check for no "ipset add"
    // looks at this login alone.
    ops_.Clear();
    LoginResult got = PortalLogin({.Username = "ann", .Password = "pw"}, c.client, ops_);
    ASSERT_TRUE(got.error.has_value());
    // The last case tells the two texts apart: the page reads "Authorized failed", the caller
    // "authorized failed".
    EXPECT_EQ(got.error->Message(), c.error);
    EXPECT_EQ(got.answer, (nlohmann::ordered_json{{"status", false}, {"err_message", c.shown}}));
    sent += c.requests;
    EXPECT_EQ(controller_.Requests().size(), sent);
    EXPECT_THAT(ops_.LinesStarting("ipset add"), IsEmpty());
  }
}

TEST_F(LoginTest, SetAndConntrackFailuresAreAnswered) {
  // Fails the create step, which comes after the controller has accepted the login.
  ops_.ipset_failing = "create";
  LoginResult no_set = PortalLogin({.Username = "ann", .Password = "pw"}, "192.168.1.20", ops_);
  ASSERT_TRUE(no_set.error.has_value());
  EXPECT_EQ(no_set.error->Message(), "failed to initialize ipset");
  EXPECT_EQ(no_set.answer["err_message"], "Failed to initialize ipset");

  // Set creation has to work again, or the second login would stop there and never reach the
  // connection-tracking flush.
  ops_.ipset_failing.reset();
  ops_.conntrack_error = base::Error("failed to dial conntrack: boom");
  LoginResult no_ct = PortalLogin({.Username = "ann", .Password = "pw"}, "192.168.1.20", ops_);
  ASSERT_TRUE(no_ct.error.has_value());
  // The flush error is passed on to the page word for word, unlike the creation error, which is
  // replaced by a fixed text.
  EXPECT_EQ(no_ct.answer["err_message"], "failed to dial conntrack: boom");
}

// The portal page and other clients spell the two keys in any case; a value of another type, or
// a body that is no object, is a decode error.
TEST(PortalLoginInputTest, KeysMatchWithoutRegardToCase) {
  // The third body covers two rules at once: a null password leaves the field empty, and "user" is
  // ignored because only the whole key counts.
  struct Case {
    const char* body;
    const char* username;
    const char* password;
  };
  const Case cases[] = {
      {R"({"Username":"ann","Password":"pw"})", "ann", "pw"},
      {R"({"USERNAME":"ann","password":"pw"})", "ann", "pw"},
      {R"({"userName":"ann","PassWord":null,"user":"x"})", "ann", ""},
      {R"({})", "", ""},
      {"null", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto in = nlohmann::json::parse(c.body).get<PortalLoginInput>();
    EXPECT_EQ(in.Username, c.username);
    EXPECT_EQ(in.Password, c.password);
  }
  // In order: a number where a string is wanted, an array, and a bare string. The first fails at
  // the value, the other two at the access to the object.
  for (const char* bad : {R"({"username":5})", R"(["ann","pw"])", R"("ann")"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW((void)nlohmann::json::parse(bad).get<PortalLoginInput>(),
                 nlohmann::json::type_error);
  }
}

}  // namespace
}  // namespace zerla::auth
