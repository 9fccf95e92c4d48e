/*
 * Drives the dispatcher through its one public function and compares whole replies, so an extra
 * key fails a case just as a missing one does. The installed services are process-wide, so the
 * tests that need them put fakes in place through a scoped object, which leaves an empty set
 * behind. The profile tests use real profile code on a temporary file-system root instead. Most
 * tests are tables of cases run in a loop.
 */
#include "internal/eventReceiver/handle_event.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs_root.h"
#include "base/testing/temp_dir.h"
#include "internal/database/handle.h"
#include "internal/eventReceiver/testing/fake_planes.h"
#include "internal/profile/profile.h"

namespace zerla::eventReceiver {
namespace {

using nlohmann::json;
using testing::FakeDataPlane;
using testing::FakeStatus;
using testing::ScopedEventServices;

// These requests are turned away before the services are fetched, so the test installs none.
TEST(HandleEventTest, MalformedOrUnknownEvents) {
  struct Case {
    json request;
    const char* error;
  };
  // A wrong type, a missing key and a non-object fail the shape check. The last three rows hold a
  // text as name, even if an empty one, and so get as far as the table lookup.
  const Case cases[] = {
      {{{"event", 5}}, "invalid event format"},
      {{{"data", {{"name", "x"}}}}, "invalid event format"},
      {json::array({"DP-Up"}), "invalid event format"},
      {{{"event", nullptr}}, "invalid event format"},
      {{{"event", "dp-up"}}, "unknown event"},  // names match case-sensitively
      {{{"event", "Profile-use"}}, "unknown event"},
      {{{"event", ""}}, "unknown event"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows share one assertion.
    SCOPED_TRACE(c.request.dump());
    EXPECT_EQ(handleEvent(c.request), (json{{"error", c.error}}));
  }
}

TEST(HandleEventTest, EventsWithoutTheirPlane) {
  // Leaves each function unset and the service status null, the same state as before anything is
  // installed.
  ScopedEventServices none({});
  struct Case {
    const char* event;
    const char* error;
  };
  // The payload sent below lacks "ipAddr", so the "DP-ExitNode" row also shows that the plane is
  // looked up before the keys are checked.
  const Case cases[] = {
      {"CP-GetStatus", "control plane is not enabled"},
      {"DP-GetStatus", "data plane is not enabled"},
      {"DP-NewJoinedPeer", "data plane is not enabled"},
      {"DP-ExitNode", "data plane is not enabled"},
      {"DP-Up", "data plane management is not available"},
      {"Service-GetStatus", "service status is not available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    EXPECT_EQ(handleEvent({{"event", c.event}, {"data", {{"enableExit", true}}}}),
              (json{{"error", c.error}}));
  }
}

TEST(HandleEventTest, DataPlaneEventsReachTheirHandler) {
  auto data_plane = std::make_shared<FakeDataPlane>(json{{"_self", {{"id", "12D3"}}}});
  // The lambda holds `data_plane` by reference, so that variable must be declared first and
  // outlive `services`.
  ScopedEventServices services({.current_data_plane = [&] { return data_plane; }});
  const json peer = {{"ip_addr", "100.100.0.2/16"}, {"id", "12D3KooW"}};
  const json rule = {{"src_ip_addr", "10.0.0.0/24"}, {"priority", 3}};
  struct Case {
    const char* event;
    json data;
    const char* handler;
  };
  // The "dns" key in the route payload is named by no rule; the row shows that such keys pass the
  // check and arrive unchanged.
  const std::vector<Case> cases = {
      {"DP-NewJoinedPeer", peer, "EventNewJoinedPeer"},
      {"DP-RemoveJoinedPeer", peer, "EventRemoveJoinedPeer"},
      {"DP-AddForwardingRule", rule, "EventAddForwardingRule"},
      {"DP-RemoveForwardingRule", rule, "EventRemoveForwardingRule"},
      {"DP-ExitNode", {{"enableExit", true}, {"ipAddr", "100.100.0.9"}}, "EventExitNode"},
      {"DP-RouteToExitNode",
       {{"routeToExit", "12D3"}, {"masqueradeSubnet", {"192.168.1.0/24"}}, {"dns", 7}},
       "EventRouteToExitNode"},
      {"DP-UpdateTunAddr", {{"ipAddr", "100.100.0.3/16"}}, "EventUpdateTunAddr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    // The fake's {} comes back as it is: the dispatcher adds no "error" to a handler's reply.
    EXPECT_EQ(handleEvent({{"event", c.event}, {"data", c.data}}), json::object());
    // Has to stop the test on failure, because back() on an empty vector is undefined.
    ASSERT_FALSE(data_plane->Calls().empty());
    EXPECT_EQ(data_plane->Calls().back().handler, c.handler);
    EXPECT_EQ(data_plane->Calls().back().data, c.data);
  }
  // A status query answers its status object as it is, without "error"; no payload is null.
  EXPECT_EQ(handleEvent({{"event", "DP-GetStatus"}}), (json{{"_self", {{"id", "12D3"}}}}));
  EXPECT_EQ(data_plane->Calls().back().data, nullptr);

  // The same peer payload succeeded above, so the changed reply can only come from the handler.
  data_plane->Fail("error joining new peer: no route");
  EXPECT_EQ(handleEvent({{"event", "DP-NewJoinedPeer"}, {"data", peer}}),
            (json{{"error", "error joining new peer: no route"}}));
}

TEST(HandleEventTest, PayloadsLackingKeysNeverReachTheDataPlane) {
  auto data_plane = std::make_shared<FakeDataPlane>();
  ScopedEventServices services({.current_data_plane = [&] { return data_plane; }});
  struct Case {
    const char* event;
    json data;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"DP-ExitNode",
       {{"ipAddr", "100.100.0.9"}},
       R"(error unmarshalling enable exit node data: missing key "enableExit")"},
      {"DP-ExitNode",
       {{"enableExit", "yes"}, {"ipAddr", "100.100.0.9"}},
       R"(error unmarshalling enable exit node data: "enableExit" must be a boolean)"},
      {"DP-ExitNode", "on",
       "error unmarshalling enable exit node data: expected an object, got string"},
      {"DP-ExitNode", nullptr,
       "error unmarshalling enable exit node data: expected an object, got null"},
      {"DP-RouteToExitNode",
       {{"routeToExit", "12D3"}, {"masqueradeSubnet", {"10.0.0.0/8", 4}}},
       R"(error unmarshalling route to exit node data: "masqueradeSubnet" must be a list of texts)"},
      {"DP-RouteToExitNode",
       {{"masqueradeSubnet", json::array()}},
       R"(error unmarshalling route to exit node data: missing key "routeToExit")"},
      {"DP-UpdateTunAddr",
       {{"ipAddr", 100}},
       R"(error unmarshalling tun data: "ipAddr" must be a text)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.dump());
    EXPECT_EQ(handleEvent({{"event", c.event}, {"data", c.data}}), (json{{"error", c.error}}));
  }
  // One look after the loop covers the whole table, as the fake keeps each call it gets.
  EXPECT_TRUE(data_plane->Calls().empty());
}

TEST(HandleEventTest, DataPlaneUpAndDown) {
  std::vector<std::string> calls;
  // Captured by reference below, so setting it later changes the answer of the function already
  // installed.
  bool fail = false;
  ScopedEventServices services(
      {.set_data_plane_status = [&](const std::string& action, bool boot) -> base::Result<void> {
        // Recorded before the failure is returned, so a failed command is in the list too. A true
        // `boot` would show as "enable,boot".
        calls.push_back(action + (boot ? ",boot" : ""));
        if (fail) return std::unexpected(base::Error("failed to create new dataplane: no tun"));
        return {};
      }});
  EXPECT_EQ(handleEvent({{"event", "DP-Up"}}), (json{{"error", ""}}));
  // The payload 1 is no object, yet the command succeeds because its handler ignores the payload.
  EXPECT_EQ(handleEvent({{"event", "DP-Down"}, {"data", 1}}), (json{{"error", ""}}));
  fail = true;
  EXPECT_EQ(handleEvent({{"event", "DP-Up"}}),
            (json{{"error", "failed to create new dataplane: no tun"}}));
  // The third entry is the failed command. No entry ends in ",boot", so events pass false for that
  // flag.
  EXPECT_THAT(calls, ::testing::ElementsAre("enable", "disable", "enable"));
}

TEST(HandleEventTest, StatusQueries) {
  auto control_plane = std::make_shared<FakeStatus>(json{{"12D3", {{"status", "online"}}}});
  // The control plane is fetched through a function at each query, while the service status is
  // held directly.
  ScopedEventServices services(
      {.current_control_plane = [&] { return control_plane; },
       .service_status = std::make_shared<FakeStatus>(json{{"status", true}})});
  // The status object is the whole reply, with no "error" beside it.
  EXPECT_EQ(handleEvent({{"event", "CP-GetStatus"}}), (json{{"12D3", {{"status", "online"}}}}));
  EXPECT_EQ(handleEvent({{"event", "Service-GetStatus"}}), (json{{"status", true}}));
}

// Gives each test a file-system root of its own with the profiles "default" and "lab" in it.
class ProfileUseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.Join("etc/zerla-agent/db"));
    ASSERT_TRUE(profile::GetProfiles().has_value());  // writes the list with "default"
    ASSERT_TRUE(profile::CreateProfile("lab").has_value());
  }
  // The active database is process-wide state, so the default name is set again before another
  // test runs.
  void TearDown() override {
    database::SetActiveDatabase(std::string(database::kDefaultDatabaseName));
  }
  // Must stay above `root_`, which is built from its path. Destruction runs the other way round,
  // so the root is given up before the directory.
  base::testing::TempDir dir_;
  base::ScopedFsRoot root_{dir_.Path()};
};

TEST_F(ProfileUseTest, RepliesOfTheSwitch) {
  struct Case {
    json data;
    json reply;
  };
  // The rows share one fixture and run in order. The only successful switch is the last one, so
  // the database name checked after the loop is that of "lab".
  const std::vector<Case> cases = {
      {"lab", {{"error", "invalid data format"}}},
      {nullptr, {{"error", "invalid data format"}}},
      {json::object(), {{"error", "profile name is required"}}},
      {{{"name", 1}}, {{"error", "profile name is required"}}},
      {{{"name", "nope"}}, {{"error", "profile nope not found"}}},
      {{{"name", "lab"}},
       {{"error", ""}, {"status", true}, {"message", "Switched to profile 'lab' successfully"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.dump());
    // A JSON null as "data" is sent as a present key here, and gets the same answer as a payload
    // of the wrong type.
    EXPECT_EQ(handleEvent({{"event", "Profile-Use"}, {"data", c.data}}), c.reply);
  }
  EXPECT_EQ(profile::GetUsedProfileDB(), "zerla-agent-1.db");
}

}  // namespace
}  // namespace zerla::eventReceiver
