/*
 * Checks that the dashboard answer waits for its one-second sample, using a manual clock and a
 * temporary directory as the file system root, so neither real time nor the host's figures matter.
 */
#include "api/features/dashboard/routes.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/fs_root.h"
#include "base/task.h"
#include "base/testing/temp_dir.h"
#include "internal/webServer/testing/http_exchange.h"

namespace zerla::features::dashboard {
namespace {

TEST(DashboardRouteTest, AnswersTheFiguresAfterTheOneSecondSample) {
  base::testing::TempDir dir;
  dir.WriteFile("proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\n");
  base::ScopedFsRoot root(dir.Path());
  base::ManualClock clock;
  webServer::Engine engine;
  RegisterDashboardRoutes(engine.Root().Group("/api/v1/dashboards"), clock);

  webServer::Response got;
  // The handler blocks on the manual clock, so it runs in a task while the test's own thread moves
  // the time.
  base::Task request([&](const base::Context&) {
    got = webServer::testing::Handle(
        engine,
        webServer::testing::MakeRequest(boost::beast::http::verb::get, "/api/v1/dashboards/get"));
  });
  // Advancing before the handler has set its timer would leave it waiting for a second that never
  // comes.
  ASSERT_TRUE(clock.AwaitTimers(1, base::seconds(10)));
  EXPECT_FALSE(request.IsFinished()) << "answered before the sample's second";
  clock.Advance(base::seconds(1));
  // `got` is written by the task, so it may be read only after the join.
  request.Join();
  EXPECT_EQ(got.result_int(), 200u);
  const nlohmann::json body = nlohmann::json::parse(got.body());
  EXPECT_EQ(body["status"], true);
  EXPECT_EQ(body["cpu_temperature"], "null") << "no thermal zone under the fixture root";
  EXPECT_EQ(body["uptime"], (nlohmann::json{{"number", "0"}, {"unit", "second"}}));
}

}  // namespace
}  // namespace zerla::features::dashboard
