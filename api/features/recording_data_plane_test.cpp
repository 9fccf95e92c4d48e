/*
 * Tests the recording fake itself, so that handler tests can rely on it. One test runs the fake
 * through the shared contract; the others cover what only the fake has: the call record, scripted
 * answers and failures, the complaints about misused scripts, and the delay. Each test makes its
 * own fake, because call counts, scripts and the enabled state last as long as the object.
 */
#include "api/features/testing/recording_data_plane.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "api/features/testing/data_plane_contract.h"
#include "base/clock.h"
#include "base/task.h"

namespace zerla::features::testing {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;

TEST(RecordingDataPlaneTest, KeepsTheDataPlaneContract) {
  // The contract starts from a subject without a plane, so the fake must be new and must not be
  // enabled beforehand.
  RecordingDataPlane fake;
  RunDataPlaneContract(fake);
}

TEST(RecordingDataPlaneTest, RecordsRouteToExitChangesInOrderAndFailsFromTheNthCallOn) {
  RecordingDataPlane fake;
  ASSERT_TRUE(fake.SetStatus("enable", false).has_value());  // the plane has a node now
  // The count belongs to the member, not to the target: with 2 as the first failing call, the call
  // for peer-a succeeds, the one for peer-b fails as call two, and the second one for peer-a fails
  // as call three.
  fake.Fail("SetRouteToExitConfig", "peer unreachable", 2);
  const agentToAgent::RouteToExitInput on{.enable = true,
                                          .exit_node = {.DeviceName = "home", .Ip = "10.0.0.9"},
                                          .subnets = {"0.0.0.0/0"}};
  const agentToAgent::RouteToExitInput off{};
  struct Step {
    const char* target;
    const agentToAgent::RouteToExitInput& input;
    const char* error;  // null: succeeds
  };
  const Step steps[] = {
      {"peer-a", on, nullptr},
      {"peer-b", off, "peer unreachable"},
      {"peer-a", off, "peer unreachable"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.target);
    auto got = fake.SetRouteToExitConfig(step.target, step.input);
    if (step.error == nullptr) {
      EXPECT_FALSE(got.error.has_value()) << got.error->Message();
      EXPECT_TRUE(got.value);
    } else {
      ASSERT_TRUE(got.error.has_value());
      EXPECT_EQ(got.error->Message(), step.error);
      EXPECT_FALSE(got.value);
    }
  }
  // Failed calls are expected in the record as well, with their arguments, because the fake
  // records a call before it decides the answer.
  EXPECT_THAT(fake.CallsOf("SetRouteToExitConfig"),
              ElementsAre(Call{"SetRouteToExitConfig", {{"target", "peer-a"}, {"input", on}}},
                          Call{"SetRouteToExitConfig", {{"target", "peer-b"}, {"input", off}}},
                          Call{"SetRouteToExitConfig", {{"target", "peer-a"}, {"input", off}}}));
  // Other members keep their own count and answers.
  EXPECT_FALSE(fake.SetExitNodeConfig("peer-a", true).error.has_value());
  EXPECT_EQ(fake.Calls().front(), (Call{"SetStatus", {{"action", "enable"}, {"boot", false}}}));
}

TEST(RecordingDataPlaneTest, ScriptedAnswersAndFailuresWinOverTheFreshStore) {
  RecordingDataPlane fake;
  fake.Answer("GetMTU", 1400);
  fake.Answer("GetTunnelMode", "low_latency");
  fake.Answer("LiveAuth", true);
  // The scripted type has to be exactly the one the member looks for; here that is the output
  // struct, not the Outcome around it.
  fake.Answer("GetExitNodeConfig",
              agentToAgent::ExitNodeModeOutput{.enable = true, .status = true});
  fake.Fail("GetNode", "store unreadable");
  fake.Fail("GetEndDeviceList", "failed to open /proc/net/arp: no such file");
  fake.Fail("PortalLogin", "failed to dial conntrack: refused");
  fake.Fail("SetACLMode", "rule engine down");

  EXPECT_EQ(fake.GetMTU(), 1400);
  EXPECT_EQ(fake.GetTunnelMode(), "low_latency");
  EXPECT_TRUE(fake.LiveAuth());
  // A scripted answer stands even before the plane has a node.
  auto exit = fake.GetExitNodeConfig("peer-a");
  EXPECT_FALSE(exit.error.has_value());
  EXPECT_TRUE(exit.value.enable);
  EXPECT_EQ(fake.GetNode().error().Message(), "store unreadable");
  // This member returns its error beside the device list and not in a base::Result, so the text is
  // read from the `error` field.
  EXPECT_EQ(fake.GetEndDeviceList().error->Message(), "failed to open /proc/net/arp: no such file");
  EXPECT_EQ(fake.PortalLogin({.Username = "u", .Password = "p"}, "192.168.1.5").error->Message(),
            "failed to dial conntrack: refused");
  // A scripted failure comes before the fake's own check of the mode.
  EXPECT_EQ(fake.SetACLMode("black_list").error().Message(), "rule engine down");
  EXPECT_EQ(fake.CallsOf("PortalLogin").front().args,
            (json{{"Username", "u"}, {"Password", "p"}, {"client_ip", "192.168.1.5"}}));
}

// EXPECT_NONFATAL_FAILURE catches the failure raised by its statement and looks for the given text
// in it, so these deliberate mistakes do not fail this test.
TEST(RecordingDataPlaneTest, MisusedScriptsFailTheTest) {
  RecordingDataPlane fake;
  EXPECT_NONFATAL_FAILURE(fake.Fail("GetMTU", "x"), "GetMTU cannot fail");
  EXPECT_NONFATAL_FAILURE(fake.Answer("SetNode", true), "SetNode has no answer to script");
  EXPECT_NONFATAL_FAILURE(fake.Fail("SetMode", "x"), "has no member SetMode");
  // Scripting a string for a bool passes at this point, because the type is compared only when the
  // member is called.
  fake.Answer("GetSNAT", std::string("yes"));
  EXPECT_NONFATAL_FAILURE((void)fake.GetSNAT(),
                          "GetSNAT was scripted with an answer of another type");
}

TEST(RecordingDataPlaneTest, ScriptedDelayHoldsEachCallForItsTimeOnTheClock) {
  base::ManualClock clock;
  RecordingDataPlane fake(clock);
  fake.Delay(base::seconds(3));
  std::atomic<bool> answered{false};
  // The call blocks on the manual clock, so it runs in a task while the test moves the time. The
  // task is declared after the clock, the fake and the flag it uses, and so is destroyed before
  // them.
  base::Task caller([&](const base::Context&) {
    EXPECT_EQ(fake.GetMTU(), 1280);
    answered = true;
  });
  // Wait until the timer is set before moving the clock. If the clock moved two seconds first, the
  // deadline would be worked out from the later time, and the one second that follows would not
  // reach it.
  ASSERT_TRUE(clock.AwaitTimers(1, base::seconds(5)));
  // The call is on record while it waits.
  EXPECT_EQ(fake.Calls().size(), 1u);
  // Two of the three seconds have passed, so the call must still be held; the next second brings
  // the clock exactly to the deadline.
  clock.Advance(base::seconds(2));
  EXPECT_FALSE(answered);
  clock.Advance(base::seconds(1));
  ASSERT_TRUE(caller.WaitFor(base::seconds(5)));
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace zerla::features::testing
